// Module manager internals: the expected validity signatures and the hook through which tests
// put another module interface in place of a built-in one.
#pragma once

#include <cstdint>

#include "kopmodules.h"

// The signature the manager expects of each module number.
extern const uint32_t Global_KopModuleValiditySignatures[KOP_MODULE_COUNT];

// For tests: module `module` is served by `module_interface` from now on; null restores the
// built-in entry file. Answers 1 for a module number above 9.
uint32_t _KopModuleSetInterfaceForTests(uint32_t module, const KOP_MODULE_INTERFACE* module_interface);

// ---- helpers of the module entry files ----

// A family probe or MAC-type answer on a 256-byte PCI header image.
using KOP_FAMILY_PROBE = bool (*)(const uint8_t* header);
using KOP_FAMILY_MAC_TYPE = KOP_MAC_TYPE (*)(const uint8_t* header);

// Fills the header image of a location: an extended location from its device record (built
// into `device`), a packed one from its first 16 configuration dwords. Failed reads leave the
// image as it was.
void _KopModuleFillHeaderImage(const KOP_DEVICE_LOCATION* location, KOP_DEVICE* device, uint8_t* header);
// IsDeviceSupported of a module: the probe on the location's header image; false for a null
// location or when the temporary blocks cannot be allocated.
bool _KopModuleProbeLocation(const KOP_DEVICE_LOCATION* location, KOP_FAMILY_PROBE probe);
// IsDeviceIdSupported of a module: the probe on an image holding only the identity.
bool _KopModuleProbeIds(const KOP_DEVICE_IDS* ids, KOP_FAMILY_PROBE probe);
// GetMacType of a module that derives the type from the device: out 0, then the family's
// answer on the location's first 16 configuration dwords when they can be read.
uint32_t _KopModuleReadMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type,
                               KOP_FAMILY_MAC_TYPE family_mac_type);
// Whether the device record built from the location has one of the device IDs.
bool _KopModuleDeviceIdIsOneOf(const KOP_DEVICE_LOCATION* location, const uint16_t* device_ids, uint32_t count);
