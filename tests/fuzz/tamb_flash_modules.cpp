// The Yelk and Frusk combo-image and module lookups over an image from the input, on the emulated
// Yelk (MAC id 70) or Frusk (MAC id 72) port at 0:3:0.0 opened through module 0. The image lies in
// a buffer of exactly its length, so any read past it is caught; a module found must lie inside it.
//
// Input: byte 0 bit 7 the part (clear Yelk, set Frusk), bit 6 also compare the flash with the image,
// bits 5:0 the module number; the rest the image (at most 0x2100 bytes).
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module0/tamb_flash_modules.h"
#include "../../adapters/module0/tamb_flash_update.h"
#include "../../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "fuzz/devicerun.h"

int FuzzTarget_tamb_flash_modules(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambFlashModFuzzMaxInput = 0x2101;
constexpr const char* kTambFlashModFuzzYelk =
    "function 0:3:0.0 vendor=0x7A4E device=0x0A24 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar2=io:0xE000:0x20 driver=tambg unit=0 eeprom_words=2048 fwsm=0x8000 "
    "flash_bytes=0x200000\n";
constexpr const char* kTambFlashModFuzzFrusk =
    "function 0:3:0.0 vendor=0x7A4E device=0x0A26 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar2=io:0xE000:0x20 caps=pm driver=tambg unit=0 eeprom_words=2048 "
    "fwsm=0x8000 flash_bytes=0x200000\n";

void TambFlashModFuzzRun(KOP_ADAPTER_HANDLE handle, uint32_t module, bool verify,
                         const std::vector<uint8_t>& input) {
    // The model has no chip on the bit-banged pins: the flash is taken as identified, 2 MB behind FLSW,
    // so that the module operations are installed.
    handle->FlashInformation.FlashSize = 0x200000;
    handle->FlashInformation.SerialFlashSize = 0x200000;
    handle->FlashInformation.FlashId = 0xFAFA;
    _KopTambGetFamilyState(handle)->flash_identified = 1;
    _KopYelkInitFlashFunctions(handle);
    FUZZ_CHECK(handle->Functions.GetFlashModuleSizeFromBuffer != nullptr);
    const uint32_t length = static_cast<uint32_t>(input.size());
    // A buffer of exactly the image's length (an empty image still has a valid address).
    std::unique_ptr<uint8_t[]> image(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(image.get(), input.data(), length);
    uint8_t* found = nullptr;
    uint32_t found_size = 0;
    const uint32_t status = KopGetModuleFromComboImage(handle, module, image.get(), length, &found, &found_size);
    if (found != nullptr) {
        FUZZ_CHECK(found >= image.get());
        FUZZ_CHECK(static_cast<uint64_t>(found - image.get()) + found_size <= length);
    } else {
        FUZZ_CHECK(status != KOP_SUCCESS);
    }
    uint32_t value = 0;
    static_cast<void>(KopGetFlashModuleSizeFromBuffer(handle, module, image.get(), length, &value));
    if (handle->MacType == 72) {
        static_cast<void>(_KopFruskGetModuleOffsetFromBuffer(handle, module, image.get(), length, &value));
    } else {
        static_cast<void>(_KopYelkGetModuleOffsetFromBuffer(handle, module, image.get(), length, &value));
    }
    if (verify && length != 0) {
        uint32_t failed = 0;
        static_cast<void>(KopVerifyFlash(handle, 0, image.get(), length, &failed, nullptr));
    }
}

}  // namespace

int FuzzTarget_tamb_flash_modules(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kTambFlashModFuzzMaxInput);
    if (!input.More()) return 0;
    const uint8_t first = input.Byte();
    std::vector<uint8_t> image;
    while (input.More()) image.push_back(input.Byte());
    const bool frusk = (first & 0x80) != 0;
    fuzz::RunOnOpenedAdapter<emu::EmuTambModel>(
        scratch, frusk ? kTambFlashModFuzzFrusk : kTambFlashModFuzzYelk, KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS,
        KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuTambModel&) { TambFlashModFuzzRun(handle, first & 0x3F, (first & 0x40) != 0, image); });
    return 0;
}

TARN_FUZZ_TARGET(tamb_flash_modules)
