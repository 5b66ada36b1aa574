// Adapter module 3: the 10G family (Dravo).
#include "kopdeviceids.h"
#include "kopmodule_i.h"
#include "koppci.h"
#include "kopstrings.h"

namespace {

// The 10G family is not part of this build yet: its probe accepts no device, its MAC-type
// answer is 0 and it opens nothing.
bool DravoIsDeviceSupported(const uint8_t* /*header*/) { return false; }
KOP_MAC_TYPE DravoGetMacTypeFromPci(const uint8_t* /*header*/) { return 0; }
uint32_t DravoInitializeAdapter(KOP_DEVICE_LOCATION, KOP_DEVICE*, KOP_ADAPTER_HANDLE*, uint32_t) {
    return KOP_NOT_IMPLEMENTED;
}
bool DravoIsVirtualFunctionLocation(const KOP_DEVICE_LOCATION* /*location*/) { return false; }
uint32_t DravoVirtInitializeAdapter(KOP_DEVICE_LOCATION, KOP_DEVICE*, KOP_ADAPTER_HANDLE*, uint32_t) {
    return KOP_NOT_IMPLEMENTED;
}

// The pair of special devices (device IDs differing only in bit 0).
constexpr auto kSpecialRows = KopDeviceIdsOfModule<3, true>();
static_assert(kSpecialRows.size() == 2 && (kSpecialRows[0].DeviceId ^ kSpecialRows[1].DeviceId) == 1);
constexpr uint16_t kSpecialIds[] = {kSpecialRows[0].DeviceId, kSpecialRows[1].DeviceId};

}  // namespace

bool _KopModule3IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, DravoIsDeviceSupported);
}

bool _KopModule3IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, DravoIsDeviceSupported);
}

uint32_t _KopModule3GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, DravoGetMacTypeFromPci);
}

uint32_t _KopModule3InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    if (!_KopModule3IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    if (DravoIsVirtualFunctionLocation(&location))
        return DravoVirtInitializeAdapter(location, device, handle_out, init_flags);
    return DravoInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule3GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule3IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module3AdapterLookupTable);
}

uint32_t _KopModule3GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module3AdapterLookupTable);
}

bool _KopModule3IsEnabled() { return true; }

uint32_t _KopModule3GetValiditySignature() { return KOP_MODULE3_VALIDITY_SIGNATURE; }

uint32_t _KopModule3Initialize() { return KOP_SUCCESS; }

bool _KopModule3IsSpecialDevice(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleDeviceIdIsOneOf(location, kSpecialIds, 2);
}

// The 10G family's virtual-function record builder is not part of this build yet.
uint32_t _KopModule3GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) {
    return KOP_NOT_IMPLEMENTED;
}

const KOP_MODULE_INTERFACE Global_Module3Interface = {
    _KopModule3IsDeviceSupported, _KopModule3IsDeviceIdSupported,  _KopModule3GetMacType,
    _KopModule3InitializeAdapter, _KopModule3GetBrandingString,    _KopModule3GetBrandingStringById,
    _KopModule3IsEnabled,         _KopModule3GetValiditySignature, _KopModule3Initialize,
    _KopModule3GetVfParentInfo,   _KopModule3IsSpecialDevice,
};
