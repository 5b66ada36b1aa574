// Device matching of adapter module 8 (the maker's simulated device) and the part of the
// module's shared code it uses: the MAC-type selection on the hardware record (halvx_type.h).
#pragma once

#include <cstdint>

#include "halvx_type.h"

// The shared code's debug hook: formats into 500 bytes and prints under category 0x40; the mask
// is not used.
void halvx_debug(halvx_hw* hw, uint32_t mask, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sets the MAC type from the record's identity: 0, or -8 for another vendor (type unchanged).
int32_t halvx_set_mac_type(halvx_hw* hw);

// The probe and the MAC-type answer (0x80001 or 0) on a 256-byte PCI header image.
bool _KopHalvxIsDeviceSupported(const uint8_t* header);
uint32_t _KopHalvxGetMacTypeFromPci(const uint8_t* header);
