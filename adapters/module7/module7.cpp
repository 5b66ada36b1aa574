// Adapter module 7: the 100G family (Halv).
#include "halv_i.h"
#include "kopdeviceids.h"
#include "kopmodule_i.h"
#include "koppci.h"
#include "kopstrings.h"

namespace {

// Puts the 100G family behind the adapter module interface that the table at the end exports.
// Probing by location, probing by ids and reading the MAC type go to shared helpers, which receive
// one of the two small wrappers here as the callback that judges the device header. Bring-up
// continues in the Halv code, and branding lookups use the shared helpers with this module's own
// table. No state is kept here between calls.
bool HalvIsDeviceSupported(const uint8_t* header) { return _KopHalvIsDeviceSupported(header); }
KOP_MAC_TYPE HalvGetMacTypeFromPci(const uint8_t* header) { return _KopHalvGetFamilyFromPciIds(header); }

}  // namespace

bool _KopModule7IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, HalvIsDeviceSupported);
}

bool _KopModule7IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, HalvIsDeviceSupported);
}

uint32_t _KopModule7GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, HalvGetMacTypeFromPci);
}

uint32_t _KopModule7InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // Probes again before bring-up, so a location of another family is turned away before the Halv
    // code runs and handle_out is left as it was.
    if (!_KopModule7IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopHalvInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule7GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule7IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module7AdapterLookupTable);
}

uint32_t _KopModule7GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    // Goes straight to the table without the support check that the lookup by location makes
    // first.
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module7AdapterLookupTable);
}

bool _KopModule7IsEnabled() { return true; }

uint32_t _KopModule7GetValiditySignature() { return KOP_MODULE7_VALIDITY_SIGNATURE; }

uint32_t _KopModule7Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule7GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule7IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return true; }

// The entries are positional, so their order must match the members of KOP_MODULE_INTERFACE; two
// swapped functions of the same signature would still compile.
const KOP_MODULE_INTERFACE Global_Module7Interface = {
    _KopModule7IsDeviceSupported, _KopModule7IsDeviceIdSupported,  _KopModule7GetMacType,
    _KopModule7InitializeAdapter, _KopModule7GetBrandingString,    _KopModule7GetBrandingStringById,
    _KopModule7IsEnabled,         _KopModule7GetValiditySignature, _KopModule7Initialize,
    _KopModule7GetVfParentInfo,   _KopModule7IsSpecialDevice,
};
