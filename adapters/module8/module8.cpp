// Adapter module 8: the module 8 family (Halvx).
#include "halvx_i.h"
#include "halvx_ids.h"
#include "kopmodule_i.h"
#include "kopstrings.h"

// Plugs the Halvx family into the adapter framework through the function table at the end. The
// support and MAC-type entries hand a family callback to shared probe helpers, which apply it to a
// location or an ID set. Initialisation and branding by location run the support check first, then
// go on to the family code or the branding table.
bool _KopModule8IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, _KopHalvxIsDeviceSupported);
}

bool _KopModule8IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, _KopHalvxIsDeviceSupported);
}

uint32_t _KopModule8GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, _KopHalvxGetMacTypeFromPci);
}

uint32_t _KopModule8InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // Checking first means a foreign device is refused before the family code sees the device
    // record or the handle pointer.
    if (!_KopModule8IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopHalvxInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule8GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule8IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module8AdapterLookupTable);
}

uint32_t _KopModule8GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module8AdapterLookupTable);
}

bool _KopModule8IsEnabled() { return true; }

uint32_t _KopModule8GetValiditySignature() { return KOP_MODULE8_VALIDITY_SIGNATURE; }

uint32_t _KopModule8Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule8GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule8IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// The entries are positional and must follow the member order of KOP_MODULE_INTERFACE. Swapping
// two with the same signature, such as the validity signature and Initialize, would still compile.
const KOP_MODULE_INTERFACE Global_Module8Interface = {
    _KopModule8IsDeviceSupported, _KopModule8IsDeviceIdSupported,  _KopModule8GetMacType,
    _KopModule8InitializeAdapter, _KopModule8GetBrandingString,    _KopModule8GetBrandingStringById,
    _KopModule8IsEnabled,         _KopModule8GetValiditySignature, _KopModule8Initialize,
    _KopModule8GetVfParentInfo,   _KopModule8IsSpecialDevice,
};
