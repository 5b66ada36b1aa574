// Adapter module 2: the first 10G family (Vesk).
#include "kopmodule_i.h"
#include "kopstrings.h"
#include "vesk_i.h"
#include "vesk_ids.h"

// Binds the Vesk ID test to the shared location probe. The two functions below that take a
// location and need a supported device call this one first.
bool _KopModule2IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, _KopVeskIsDeviceSupported);
}

bool _KopModule2IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, _KopVeskIsDeviceSupported);
}

// The family has one MAC type: no device access.
uint32_t _KopModule2GetMacType(const KOP_DEVICE_LOCATION* /*location*/, uint64_t* mac_type) {
    // The output pointer is the only thing that can fail here. Since the location is ignored,
    // success says nothing about whether the device there belongs to this family.
    if (mac_type == nullptr) return KOP_INVALID_PARAMETER;
    *mac_type = KOP_MAC_TYPE_VESK;
    return KOP_SUCCESS;
}

uint32_t _KopModule2InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // Without this check the Vesk initialisation would run on a device of another family. The
    // address taken is that of the by-value copy, which is then passed on unchanged.
    if (!_KopModule2IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopVeskInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule2GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule2IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module2AdapterLookupTable);
}

// Works from the IDs alone, with no support check before the table lookup. The location variant
// above probes the device first and can return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE itself.
uint32_t _KopModule2GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module2AdapterLookupTable);
}

bool _KopModule2IsEnabled() { return true; }

uint32_t _KopModule2GetValiditySignature() { return KOP_MODULE2_VALIDITY_SIGNATURE; }

uint32_t _KopModule2Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule2GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule2IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// Order matters, as each function is matched to an interface member by position.
// GetValiditySignature and Initialize have the same signature, so the compiler would not notice if
// they changed places.
const KOP_MODULE_INTERFACE Global_Module2Interface = {
    _KopModule2IsDeviceSupported, _KopModule2IsDeviceIdSupported,  _KopModule2GetMacType,
    _KopModule2InitializeAdapter, _KopModule2GetBrandingString,    _KopModule2GetBrandingStringById,
    _KopModule2IsEnabled,         _KopModule2GetValiditySignature, _KopModule2Initialize,
    _KopModule2GetVfParentInfo,   _KopModule2IsSpecialDevice,
};
