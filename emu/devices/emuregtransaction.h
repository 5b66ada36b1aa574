// The base driver's register transaction as a model with a plain register window answers it:
// configuration 0x100, one aligned dword inside the window; command 11 reads it, 12 writes it.
#pragma once

#include <cstdint>
#include <cstring>

#include "freebsd/library/freebsdhost_i.h"

namespace emu {

template <class Model>
int32_t EmuRegisterTransaction(Model& model, uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                               uint32_t size, uint32_t window_bytes) {
    constexpr uint32_t kRead = 11, kWrite = 12, kRegisterTransaction = 0x100;
    if ((configuration & 0xFFF) != kRegisterTransaction || size != 4 || data == nullptr || (offset & 3) != 0 ||
        offset >= window_bytes)
        return KOP_HOST_EINVAL;
    ++model.BaseDriverAccesses;
    if (command == kRead) {
        const uint32_t value = model.ReadDword(offset);
        std::memcpy(data, &value, 4);
        return 0;
    }
    if (command == kWrite) {
        uint32_t value = 0;
        std::memcpy(&value, data, 4);
        model.WriteDword(offset, value);
        return 0;
    }
    return KOP_HOST_EINVAL;
}

}  // namespace emu
