// Device matching of adapter module 4, a two-port 10G controller of another vendor.
#pragma once

#include <cstdint>

// The probe on a 256-byte PCI header image (null: false): the controller vendor's ID and one of
// the two device IDs, which differ only in bit 4.
bool _KopPellIsDeviceSupported(const uint8_t* header);
