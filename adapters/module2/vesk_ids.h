// Device matching of the first 10G family (adapter module 2).
#pragma once

#include <cstdint>

// The probe on a 256-byte PCI header image (null: false): the maker's vendor ID and one of the
// family's four device IDs.
bool _KopVeskIsDeviceSupported(const uint8_t* header);
