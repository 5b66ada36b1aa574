// Adapter module 0: the gigabit family (Tamb).
#include "kopmemory.h"
#include "kopmodule_i.h"
#include "koppci.h"
#include "kopstrings.h"
#include "tamb_i.h"
#include "tamb_virt.h"

namespace {

// Connects the Tamb gigabit code to the module interface: it decides whether a device belongs here
// and passes work on to the Tamb functions. A physical function is recognised by its PCI header
// image, a virtual one by its location alone, and initialization takes a separate path for each.
// The location-based support check comes first in both initialization and the branding lookup, so
// a foreign device is turned away before either does anything else. The table at the end is how
// these functions are reached as a set.
bool TambIsDeviceSupported(const uint8_t* header) { return _KopTambIsDeviceSupported(header); }
KOP_MAC_TYPE TambGetMacIdFromPci(const uint8_t* header) {
    return static_cast<KOP_MAC_TYPE>(_KopTambGetMacIdFromPci(header));
}

// The virtual-function flag of an extended location; a packed location carries none.
uint8_t VirtualFunctionFlag(const KOP_DEVICE_LOCATION* location) {
    return KopIsExtendedDeviceLocation(location) ? location->VirtualFunction : 0;
}

}  // namespace

// A virtual function of this module is known by its location alone (module-number field 0);
// its configuration space is not read.
bool _KopModule0IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    auto* device = static_cast<KOP_DEVICE*>(KOP_ALLOCATE(sizeof(KOP_DEVICE)));
    auto* header = static_cast<uint8_t*>(KOP_ALLOCATE(KOP_PCI_HEADER_IMAGE_SIZE));
    bool supported = false;
    // A null location or a failed allocation leaves the answer false. Both buffers are scratch
    // space for this one check and are released on the single exit path.
    if (device != nullptr && header != nullptr && location != nullptr) {
        uint8_t virtual_function = VirtualFunctionFlag(location);
        // With the flag at 1 the header stays unfilled, which is harmless because the branch below
        // then looks only at the module number.
        if (virtual_function != 1) _KopModuleFillHeaderImage(location, device, header);
        if (virtual_function != 0) {
            supported = location->ModuleNumber == 0;
        } else {
            supported = TambIsDeviceSupported(header);
        }
    }
    KOP_FREE(header);
    KOP_FREE(device);
    return supported;
}

bool _KopModule0IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    // Only IDs are available here, so the probe is given the header test and the virtual-function
    // rule does not come into play.
    return _KopModuleProbeIds(ids, TambIsDeviceSupported);
}

uint32_t _KopModule0GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, TambGetMacIdFromPci);
}

uint32_t _KopModule0InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // This check must stay first: past it, the location is only sorted into virtual or physical,
    // not tested for belonging to the module.
    if (!_KopModule0IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    if (_KopTambIsVirtualFunctionLocation(&location)) {
        return _KopTambVirtInitializeAdapter(location, device, handle_out, init_flags);
    }
    return _KopTambInitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule0GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule0IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module0AdapterLookupTable);
}

uint32_t _KopModule0GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module0AdapterLookupTable);
}

bool _KopModule0IsEnabled() { return true; }

uint32_t _KopModule0GetValiditySignature() { return KOP_MODULE0_VALIDITY_SIGNATURE; }

uint32_t _KopModule0Initialize() { return KOP_SUCCESS; }

uint32_t _KopModule0GetVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    return _KopTambVirtGetDeviceInformation(location, device);
}

bool _KopModule0IsSpecialDevice(const KOP_DEVICE_LOCATION* /*location*/) { return false; }

// The initializers are positional, so their order must follow the member order of
// KOP_MODULE_INTERFACE.
const KOP_MODULE_INTERFACE Global_Module0Interface = {
    _KopModule0IsDeviceSupported, _KopModule0IsDeviceIdSupported,  _KopModule0GetMacType,
    _KopModule0InitializeAdapter, _KopModule0GetBrandingString,    _KopModule0GetBrandingStringById,
    _KopModule0IsEnabled,         _KopModule0GetValiditySignature, _KopModule0Initialize,
    _KopModule0GetVfParentInfo,   _KopModule0IsSpecialDevice,
};
