// Admin-command records of the adapter families' shared code: a command's packed parameter record
// is copied whole into or out of the 16 parameter bytes (16-31) of the family's descriptor.
#pragma once

#include <bit>
#include <cstring>

// The records' multi-byte fields lie over the device's little-endian bytes as they are.
static_assert(std::endian::native == std::endian::little);

template <typename T, typename Desc>
inline void KopSetAqParams(Desc* desc, const T& params) {
    static_assert(sizeof(T) == sizeof(desc->params));
    std::memcpy(desc->params, &params, sizeof(T));
}

template <typename T, typename Desc>
inline T KopGetAqParams(const Desc* desc) {
    static_assert(sizeof(T) == sizeof(desc->params));
    T params;
    std::memcpy(&params, desc->params, sizeof(T));
    return params;
}
