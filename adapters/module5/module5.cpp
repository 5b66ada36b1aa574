// Adapter module 5: the 40G family (Brak).
#include "brak_i.h"
#include "kopdeviceids.h"
#include "kopmodule_i.h"
#include "koppci.h"
#include "kopstrings.h"

namespace {

// Answers the module interface for one adapter family by binding family-specific callbacks to
// helpers that other modules use too. A query by location or by ID hands a header check to a probe
// helper, and the MAC type query does the same with a classifier. Initialisation and the branding
// query by location first repeat the support check and stop with
// KOP_MODULE_DOES_NOT_SUPPORT_DEVICE when it fails. The special-device query instead matches
// against an ID array built at compile time. The function table at the end gathers these entry
// points.
bool BrakIsDeviceSupported(const uint8_t* header) { return _KopBrakIsDeviceSupported(header); }
KOP_MAC_TYPE BrakGetMacTypeFromPci(const uint8_t* header) { return _KopBrakGetMacTypeFromPci(header); }

// The family's special devices.
constexpr auto kBrakSpecialRows = KopDeviceIdsOfModule<5, true>();
// SpecialIds reads exactly ten rows, so this check stops the build if the device table gains a
// special row, which the loop would drop, or loses one, which would make it index past the end.
// The tens in SpecialIds have to change with this one.
static_assert(kBrakSpecialRows.size() == 10);
constexpr std::array<uint16_t, 10> SpecialIds() {
    std::array<uint16_t, 10> ids{};
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = kBrakSpecialRows[i].DeviceId;
    return ids;
}
constexpr auto kBrakSpecialIds = SpecialIds();

}  // namespace

bool _KopModule5IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, BrakIsDeviceSupported);
}

bool _KopModule5IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, BrakIsDeviceSupported);
}

uint32_t _KopModule5GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, BrakGetMacTypeFromPci);
}

uint32_t _KopModule5InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    if (!_KopModule5IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopBrakInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule5GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule5IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module5AdapterLookupTable);
}

uint32_t _KopModule5GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module5AdapterLookupTable);
}

bool _KopModule5IsEnabled() { return true; }

uint32_t _KopModule5GetValiditySignature() { return KOP_MODULE5_VALIDITY_SIGNATURE; }

uint32_t _KopModule5Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule5GetVfParentInfo(KOP_DEVICE_LOCATION /*location*/, KOP_DEVICE* /*device*/) { return KOP_SUCCESS; }

bool _KopModule5IsSpecialDevice(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleDeviceIdIsOneOf(location, kBrakSpecialIds.data(), static_cast<uint32_t>(kBrakSpecialIds.size()));
}

// Entries are positional. _KopModule5GetValiditySignature and _KopModule5Initialize have the same
// signature, so swapping them would still compile.
const KOP_MODULE_INTERFACE Global_Module5Interface = {
    _KopModule5IsDeviceSupported, _KopModule5IsDeviceIdSupported,  _KopModule5GetMacType,
    _KopModule5InitializeAdapter, _KopModule5GetBrandingString,    _KopModule5GetBrandingStringById,
    _KopModule5IsEnabled,         _KopModule5GetValiditySignature, _KopModule5Initialize,
    _KopModule5GetVfParentInfo,   _KopModule5IsSpecialDevice,
};
