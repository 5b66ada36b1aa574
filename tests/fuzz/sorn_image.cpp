// The switch chip's combo-image lookups, image validation and verification of the flash against an
// image, over an image from the input, on the emulated chip at 0:3:0.0 opened with flash access (its
// flash holds the model's good NVM image). The image lies in a buffer of exactly its length, so any
// read past it is caught; a module found must lie inside it, and a reported difference inside the
// module compared.
//
// Input: byte 0 bits 5:0 the module number (0-39 after a modulo), bit 6 also validate the image,
// bit 7 also verify the flash's module against it; the rest the image (at most 0x8000 bytes).
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module6/sorn_i.h"
#include "../../adapters/module6/sorn_nvm.h"
#include "devices/sorn/sornmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_sorn_image(const uint8_t* data, size_t size);

namespace {

constexpr size_t kSornImageFuzzMaxInput = 0x8001;
constexpr const char* kSornImageFuzzMachine =
    "machine name=fuzz pyx_driver=loaded\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x3600 model=sorn bar0=mem32:0xF0000000:0x400000 "
    "bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 caps=pm,pcie@0x70,msix@0xB0 vpd=0\n";

void SornImageFuzzRun(KOP_ADAPTER_HANDLE handle, uint8_t first, const std::vector<uint8_t>& input) {
    const uint32_t module = (first & 0x3F) % 40;
    const auto length = static_cast<uint32_t>(input.size());
    std::unique_ptr<uint8_t[]> image(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(image.get(), input.data(), length);
    uint8_t* found = nullptr;
    uint32_t found_size = 0;
    const uint32_t status = KopGetModuleFromComboImage(handle, module, image.get(), length, &found, &found_size);
    if (found != nullptr) {
        FUZZ_CHECK(status == KOP_SUCCESS);
        FUZZ_CHECK(found >= image.get());
        FUZZ_CHECK(static_cast<uint64_t>(found - image.get()) + found_size <= length);
    } else {
        FUZZ_CHECK(status != KOP_SUCCESS);
    }
    uint32_t value = 0;
    static_cast<void>(KopGetFlashModuleSizeFromBuffer(handle, module, image.get(), length, &value));
    if ((first & 0x40) != 0) {
        const uint32_t valid = KopValidateImageForUpdate(handle, 0, image.get(), length);
        FUZZ_CHECK(valid == KOP_SUCCESS || valid == KOP_FLASH_IMAGE_BAD || valid == KOP_FLASH_REGION_EMPTY ||
                   valid == KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED || valid == KOP_INVALID_PARAMETER);
    }
    if ((first & 0x80) != 0 && length != 0) {
        uint32_t offset = 0xFFFFFFFF;
        const uint32_t verified = KopVerifyNvmModule(handle, image.get(), length, module, &offset, nullptr);
        if (verified == KOP_FLASH_IMAGE_BAD && offset != 0xFFFFFFFF) FUZZ_CHECK(offset < length);
    }
}

}  // namespace

int FuzzTarget_sorn_image(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kSornImageFuzzMaxInput);
    if (!input.More()) return 0;
    const uint8_t first = input.Byte();
    std::vector<uint8_t> image;
    while (input.More()) image.push_back(input.Byte());
    fuzz::RunOnOpenedAdapter<emu::EmuSornModel>(
        scratch, kSornImageFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK, KOP_INIT_FLASH,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuSornModel&) { SornImageFuzzRun(handle, first, image); });
    return 0;
}

TARN_FUZZ_TARGET(sorn_image)
