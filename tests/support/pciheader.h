// A PCI configuration header image of a device's identity, as the module probes read it.
#pragma once

#include <cstdint>
#include <vector>

#include "kopdeviceids.h"

// 64 bytes: vendor and device ID, revision 1, the rest 0 (the maker's vendor unless said otherwise).
inline std::vector<uint8_t> PciIdentityHeader(uint16_t device_id, uint16_t vendor_id = KOP_MAKER_VENDOR_ID) {
    std::vector<uint8_t> header(64, 0);
    header[0] = static_cast<uint8_t>(vendor_id);
    header[1] = static_cast<uint8_t>(vendor_id >> 8);
    header[2] = static_cast<uint8_t>(device_id);
    header[3] = static_cast<uint8_t>(device_id >> 8);
    header[8] = 1;
    return header;
}
