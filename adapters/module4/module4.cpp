// Adapter module 4: the module 4 family (Pell).
#include "kopmodule_i.h"
#include "kopstrings.h"
#include "pell_i.h"
#include "pell_ids.h"

// Connects the module 4 family to the adapter module interface. The probes by location and by ID
// hand _KopPellIsDeviceSupported to the common probe helpers, and opening or naming an adapter by
// location goes on only after that probe accepts it. The remaining hooks, the MAC type among them,
// give fixed answers without device access.
bool _KopModule4IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, _KopPellIsDeviceSupported);
}

bool _KopModule4IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, _KopPellIsDeviceSupported);
}

// The family has one MAC type: no device access.
uint32_t _KopModule4GetMacType(const KOP_DEVICE_LOCATION* /*location*/, uint64_t* mac_type) {
    // The location is ignored, so success here does not show that the device belongs to this
    // module.
    if (mac_type == nullptr) return KOP_INVALID_PARAMETER;
    *mac_type = KOP_MAC_TYPE_PELL;
    return KOP_SUCCESS;
}

uint32_t _KopModule4InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    if (!_KopModule4IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopPellInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule4GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule4IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module4AdapterLookupTable);
}

uint32_t _KopModule4GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module4AdapterLookupTable);
}

bool _KopModule4IsEnabled() { return true; }

uint32_t _KopModule4GetValiditySignature() { return KOP_MODULE4_VALIDITY_SIGNATURE; }

uint32_t _KopModule4Initialize() { return KOP_SUCCESS; }

// Reports success and writes nothing, so the caller's KOP_DEVICE keeps what it held.
uint32_t _KopModule4GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule4IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// The entries are positional, so their order must stay that of the structure's members.
const KOP_MODULE_INTERFACE Global_Module4Interface = {
    _KopModule4IsDeviceSupported, _KopModule4IsDeviceIdSupported,  _KopModule4GetMacType,
    _KopModule4InitializeAdapter, _KopModule4GetBrandingString,    _KopModule4GetBrandingStringById,
    _KopModule4IsEnabled,         _KopModule4GetValiditySignature, _KopModule4Initialize,
    _KopModule4GetVfParentInfo,   _KopModule4IsSpecialDevice,
};
