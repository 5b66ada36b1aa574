#include "emudevice.h"

#include <cstring>

#include "devices/brak/brakmodel.h"
#include "devices/halv/halvmodel.h"
#include "emuflash.h"
#include "emupci.h"

namespace emu {

uint32_t EmuDeviceModel::ReadRegister(int /*bar*/, uint64_t /*offset*/, int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
}

void EmuDeviceModel::WriteRegister(int /*bar*/, uint64_t /*offset*/, int /*width*/, uint32_t /*value*/) {}

int32_t EmuDeviceModel::BaseDriverNvmAccess(uint32_t /*command*/, uint32_t /*configuration*/, uint32_t /*offset*/,
                                            uint8_t* /*data*/, uint32_t /*size*/) {
    return KOP_HOST_ENOTTY;
}

namespace {

uint32_t WidthMask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1; }

}  // namespace

EmuTestDeviceModel::EmuTestDeviceModel(EmuHost& host, EmuPciFunction& function)
    : Identity_(function.PowerOn[0] | function.PowerOn[1] << 8 | function.PowerOn[2] << 16 |
                static_cast<uint32_t>(function.PowerOn[3]) << 24) {
    Nvm.assign(static_cast<size_t>(function.Desc.GetNumber("nvm_size", 4096, kMaxNvmSize)),
               static_cast<uint8_t>(function.Desc.GetNumber("nvm_fill", 0xFF, 0xFF)));
    FlashHardware = EmuFlashHardware::FromDescription(function.Desc);
    uint64_t window_bar_size = 0;
    for (const auto& bar : function.Bars) {
        if (bar.Index == EmuDeviceFlash::kWindowBar && bar.Kind != EmuBarKind::Io) window_bar_size = bar.Size;
    }
    Flash = EmuDeviceFlash::FromDescription(host, function.Desc, window_bar_size);
    if (Flash && FlashHardware) Flash->Semaphore = FlashHardware->Semaphore.get();
}

EmuTestDeviceModel::~EmuTestDeviceModel() = default;

void EmuTestDeviceModel::PowerReset() {
    Registers.clear();
    if (Flash) Flash->PowerReset();
    if (FlashHardware) FlashHardware->PowerReset();
}

uint32_t EmuTestDeviceModel::ReadRegister(int bar, uint64_t offset, int width) {
    uint32_t flash_value = 0;
    if (Flash && Flash->ReadRegister(bar, offset, width, Registers, &flash_value)) return flash_value;
    if (bar != 0) return WidthMask(width);
    uint64_t dword = offset & ~uint64_t{3};
    uint32_t value = 0;
    if (FlashHardware && FlashHardware->ReadRegister(offset, width, &value)) return value;
    if (dword == kIdentityRegister) {
        value = Identity_;
    } else if (dword == kVersionRegister) {
        value = kVersion;
    } else {
        auto it = Registers.find(dword);
        value = it == Registers.end() ? 0 : it->second;
    }
    return (value >> ((offset & 3) * 8)) & WidthMask(width);
}

void EmuTestDeviceModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (Flash && Flash->WriteRegister(bar, offset, width, value, Registers)) return;
    uint64_t dword = offset & ~uint64_t{3};
    if (bar != 0 || dword == kIdentityRegister || dword == kVersionRegister) return;
    if (FlashHardware && FlashHardware->WriteRegister(offset, width, value)) return;
    unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    uint32_t mask = WidthMask(width) << shift;
    uint32_t& reg = Registers[dword];
    reg = (reg & ~mask) | ((value << shift) & mask);
}

int32_t EmuTestDeviceModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset,
                                                uint8_t* data, uint32_t size) {
    ++NvmRequests;
    if (NvmFailError != 0) return NvmFailError;
    if (command != kNvmRead && command != kNvmWrite) return KOP_HOST_EINVAL;
    if (FlashHardware && FlashHardware->RoutesBaseDriverRequest(configuration)) {
        return FlashHardware->BaseDriverAccess(
            command == kNvmWrite, offset, data, size, Nvm, [this](uint32_t at) { return ReadRegister(0, at, 4); },
            [this](uint32_t at, uint32_t value) { WriteRegister(0, at, 4, value); });
    }
    if (size != 0 && data == nullptr) return KOP_HOST_EFAULT;
    if (uint64_t{offset} + size > Nvm.size()) return KOP_HOST_EINVAL;
    if (size == 0) return 0;
    if (command == kNvmRead) {
        std::memcpy(data, Nvm.data() + offset, size);
    } else {
        std::memcpy(Nvm.data() + offset, data, size);
    }
    return 0;
}

std::unique_ptr<EmuDeviceModel> MakeBuiltinDeviceModel(const std::string& name, EmuHost& host,
                                                       EmuPciFunction& function) {
    if (name == "test") return std::make_unique<EmuTestDeviceModel>(host, function);
    if (name == "halv") return MakeHalvDeviceModel(host, function);
    if (name == "brak") return MakeBrakDeviceModel(host, function);
    return nullptr;
}

}  // namespace emu
