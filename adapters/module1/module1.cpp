// Adapter module 1: the fast-Ethernet family (Korr).
#include "kopmodule_i.h"
#include "kopstrings.h"
#include "korr_i.h"
#include "korr_ids.h"

namespace {

// Integrated controllers report one type; stand-alone ones the PCI revision in the low byte.
KOP_MAC_TYPE KorrMacType(const uint8_t* header) {
    // The row starts zeroed because the lookup's result is not checked. If the call leaves it
    // untouched, Generation stays 0 and the device takes the stand-alone path.
    KOP_KORR_DEVICE_ROW row{};
    _KopKorrLookupDeviceId(_KopHeaderDeviceId(header), &row);
    if (row.Generation != 0) return KOP_MAC_TYPE_KORR_INTEGRATED;
    // The revision is ORed in, so it can be read back only while the low byte of the stand-alone
    // constant is clear. Revision 0x08 sets just bit 3 there.
    return KOP_MAC_TYPE_KORR_STANDALONE | _KopHeaderRevisionId(header);
}

}  // namespace

// Passes the family's own ID test to the shared probe. Initialisation and the branding lookup by
// location both depend on this answer.
bool _KopModule1IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, _KopKorrIsDeviceSupported);
}

bool _KopModule1IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, _KopKorrIsDeviceSupported);
}

uint32_t _KopModule1GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, KorrMacType);
}

uint32_t _KopModule1InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // The location arrived by value, so the probe checks the same local copy that is handed on. An
    // unsupported device is turned away before handle_out or the device is used.
    if (!_KopModule1IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopKorrInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule1GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule1IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module1AdapterLookupTable);
}

// Unlike the lookup by location, this does no support check first, so the outcome for IDs of
// another family is whatever the table lookup returns.
uint32_t _KopModule1GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module1AdapterLookupTable);
}

bool _KopModule1IsEnabled() { return true; }

uint32_t _KopModule1GetValiditySignature() { return KOP_MODULE1_VALIDITY_SIGNATURE; }

uint32_t _KopModule1Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule1GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule1IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// The entries are positional and must follow the member order of KOP_MODULE_INTERFACE. Some share
// a signature, such as the IsDeviceSupported and IsSpecialDevice pair, so swapping those would
// still compile.
const KOP_MODULE_INTERFACE Global_Module1Interface = {
    _KopModule1IsDeviceSupported, _KopModule1IsDeviceIdSupported,  _KopModule1GetMacType,
    _KopModule1InitializeAdapter, _KopModule1GetBrandingString,    _KopModule1GetBrandingStringById,
    _KopModule1IsEnabled,         _KopModule1GetValiditySignature, _KopModule1Initialize,
    _KopModule1GetVfParentInfo,   _KopModule1IsSpecialDevice,
};
