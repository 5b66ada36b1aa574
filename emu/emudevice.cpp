#include "emudevice.h"

namespace emu {

uint32_t EmuDeviceModel::ReadRegister(int /*bar*/, uint64_t /*offset*/, int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
}

void EmuDeviceModel::WriteRegister(int /*bar*/, uint64_t /*offset*/, int /*width*/, uint32_t /*value*/) {}

int32_t EmuDeviceModel::BaseDriverNvmAccess(uint32_t /*command*/, uint32_t /*configuration*/, uint32_t /*offset*/,
                                            uint8_t* /*data*/, uint32_t /*size*/) {
    return KOP_HOST_ENOTTY;
}

}  // namespace emu
