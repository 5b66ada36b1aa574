// Adapter module 6: the switch-chip family (Sorn).
#include "kopdeviceids.h"
#include "kopmodule_i.h"
#include "koppci.h"
#include "kopstrings.h"
#include "sorn_i.h"

namespace {

// Connects the switch-chip family to the common module interface. Support and MAC type queries
// pass family callbacks to the shared probe helpers, which supply the header the callbacks judge.
// Initialisation and branding by location depend on the support check passing first, then go on to
// the family initialiser or the branding table. The table at the end collects the entry points in
// interface order.
bool SornIsDeviceSupported(const uint8_t* header) { return _KopSornIsDeviceSupported(header); }
KOP_MAC_TYPE SornGetMacTypeFromPci(const uint8_t* header) { return _KopSornGetMacTypeFromPci(header); }

}  // namespace

bool _KopModule6IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, SornIsDeviceSupported);
}

bool _KopModule6IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, SornIsDeviceSupported);
}

uint32_t _KopModule6GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, SornGetMacTypeFromPci);
}

uint32_t _KopModule6InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // The location arrives by value, so the probe gets the address of this function's own copy.
    // The family initialiser runs only for a device that passes.
    if (!_KopModule6IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopSornInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule6GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule6IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module6AdapterLookupTable);
}

uint32_t _KopModule6GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    // No support check comes first here, unlike the query by location, so an ID of another family
    // goes straight to the table lookup.
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module6AdapterLookupTable);
}

bool _KopModule6IsEnabled() { return true; }

uint32_t _KopModule6GetValiditySignature() { return KOP_MODULE6_VALIDITY_SIGNATURE; }

uint32_t _KopModule6Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule6GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule6IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// The order must follow the members of KOP_MODULE_INTERFACE. _KopModule6IsDeviceSupported and
// _KopModule6IsSpecialDevice share a signature, so the compiler would accept them exchanged.
const KOP_MODULE_INTERFACE Global_Module6Interface = {
    _KopModule6IsDeviceSupported, _KopModule6IsDeviceIdSupported,  _KopModule6GetMacType,
    _KopModule6InitializeAdapter, _KopModule6GetBrandingString,    _KopModule6GetBrandingStringById,
    _KopModule6IsEnabled,         _KopModule6GetValiditySignature, _KopModule6Initialize,
    _KopModule6GetVfParentInfo,   _KopModule6IsSpecialDevice,
};
