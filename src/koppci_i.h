// Helpers the PCI and PCI Express configuration roads share.
#pragma once

#include <cstdint>

// The bit mask of the bytes a 4-bit byte-enable mask selects.
inline uint32_t _KopPciByteMaskBits(uint32_t byte_mask) {
    uint32_t mask = 0;
    for (uint32_t byte = 0; byte < 4; ++byte)
        if (byte_mask & (1u << byte)) mask |= 0xFFu << (8 * byte);
    return mask;
}
