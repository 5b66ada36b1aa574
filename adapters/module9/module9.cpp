// Adapter module 9: the module 9 family (Tolm).
#include "kopmodule_i.h"
#include "kopstrings.h"
#include "tolm_i.h"

// Exposes the Tolm family as a set of module entry points, gathered in the interface table that
// closes the code. Tolm callbacks decide support and MAC type, with shared helpers supplying them
// with the device's data. Paths that start from a location confirm support before initialising or
// looking up a name.
bool _KopModule9IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, _KopTolmIsDeviceSupported);
}

bool _KopModule9IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, _KopTolmIsDeviceSupported);
}

uint32_t _KopModule9GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, _KopTolmGetMacTypeFromPci);
}

uint32_t _KopModule9InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    if (!_KopModule9IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopTolmInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule9GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule9IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module9AdapterLookupTable);
}

// Unlike the lookup by location, no support check runs here, so the outcome rests on the table
// search alone.
uint32_t _KopModule9GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module9AdapterLookupTable);
}

bool _KopModule9IsEnabled() { return true; }

uint32_t _KopModule9GetValiditySignature() { return KOP_MODULE9_VALIDITY_SIGNATURE; }

uint32_t _KopModule9Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule9GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule9IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// Order matters, as no member names are given: IsDeviceSupported and IsSpecialDevice share a
// signature, so exchanging them would compile yet make the support slot answer false for every
// location.
const KOP_MODULE_INTERFACE Global_Module9Interface = {
    _KopModule9IsDeviceSupported, _KopModule9IsDeviceIdSupported,  _KopModule9GetMacType,
    _KopModule9InitializeAdapter, _KopModule9GetBrandingString,    _KopModule9GetBrandingStringById,
    _KopModule9IsEnabled,         _KopModule9GetValiditySignature, _KopModule9Initialize,
    _KopModule9GetVfParentInfo,   _KopModule9IsSpecialDevice,
};
