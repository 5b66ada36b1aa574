// Tovik and Sarvo-family module lookups in a combo image from the input: the bank choice, the
// pointer words of the valid bank, the free-area size word that sizes the Sarvo family's modules,
// and the device's option-ROM pointer. A lookup never reads past the image (the sanitizers watch);
// a module it hands out lies inside the image, and every lookup ends with one of its statuses.
//
// Input: the generation (byte: Tovik, Sarvo, SarvoEM_x by value modulo 3), the module (byte, modulo
// 32), the device's EEPROM word 5 (16 bits), then the image's bytes (at most 40 KB).
#include <vector>

#include "../../adapters/module3/dravo_flash_module.h"
#include "../../adapters/module3/dravo_i.h"
#include "fuzz/devicerun.h"
#include "kopadapter.h"
#include "kopmemory.h"

int FuzzTarget_dravo_combo_module(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoComboFuzzMaxImage = 40 * 1024;
constexpr size_t kDravoComboFuzzSlot = KOP_MAX_ADAPTERS - 1;
uint16_t g_combo_word5 = 0;

uint32_t DravoComboFuzzRead(KOP_ADAPTER_HANDLE, uint32_t word, uint16_t* value) {
    *value = word == 5 ? g_combo_word5 : 0xFFFF;
    return KOP_SUCCESS;
}

uint32_t DravoComboFuzzFlashSize(KOP_ADAPTER_HANDLE, uint32_t* size) {
    *size = 0x200000;
    return KOP_SUCCESS;
}

bool DravoComboFuzzKnown(uint32_t status) {
    for (uint32_t known : {KOP_SUCCESS, KOP_INVALID_PARAMETER, KOP_FLASH_IMAGE_BAD, KOP_FLASH_REGION_EMPTY,
                           KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED}) {
        if (status == known) return true;
    }
    return false;
}

}  // namespace

int FuzzTarget_dravo_combo_module(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, 4 + kDravoComboFuzzMaxImage);
    const uint8_t generation = input.Byte() % 3;
    const uint32_t module = input.Byte() % 32;
    g_combo_word5 = input.Word();
    std::vector<uint8_t> image;
    while (input.More()) image.push_back(input.Byte());

    auto* handle = static_cast<KOP_ADAPTER_STRUCTURE*>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_STRUCTURE)));
    handle->Signature = _KopMakeAdapterHandleSignature(handle);
    handle->Functions.ReadEeprom16 = DravoComboFuzzRead;
    handle->Functions.GetFlashSize = DravoComboFuzzFlashSize;
    if (generation == 0) {
        handle->MacType = KOP_DRAVO_FAMILY_TOVIK;
        handle->Functions.IsFlashModuleSupported = _KopTovikIsFlashModuleSupported;
        handle->Functions.GetFlashModuleSizeFromBuffer = _KopTovikGetFlashModuleSizeFromBuffer;
        handle->Functions.GetModuleFromComboImage = _KopTovikGetModuleFromComboImage;
    } else {
        handle->MacType = generation == 1 ? KOP_DRAVO_FAMILY_SARVO : KOP_DRAVO_FAMILY_SARVOEM_X;
        handle->Functions.IsFlashModuleSupported =
            generation == 1 ? _KopSarvoIsFlashModuleSupported : _KopBexilIsFlashModuleSupported;
        handle->Functions.GetFlashModuleSizeFromBuffer = _KopSarvoGetFlashModuleSizeFromBuffer;
        handle->Functions.GetModuleFromComboImage = _KopSarvoGetModuleFromComboImage;
    }
    KOP_ADAPTER_HANDLE saved = Global_KopAdapters[kDravoComboFuzzSlot];
    Global_KopAdapters[kDravoComboFuzzSlot] = handle;

    // An allocation of exactly the image, so that a read past it is seen.
    const auto length = static_cast<uint32_t>(image.size());
    auto* copy = static_cast<uint8_t*>(KOP_ALLOCATE(length == 0 ? 1 : length));
    for (uint32_t i = 0; i < length; ++i) copy[i] = image[i];
    uint8_t* found = nullptr;
    uint32_t found_size = 0;
    const uint32_t status = KopGetModuleFromComboImage(handle, module, copy, length, &found, &found_size);
    FUZZ_CHECK(DravoComboFuzzKnown(status));
    if (status == KOP_SUCCESS) {
        FUZZ_CHECK(found >= copy && found <= copy + length);
        FUZZ_CHECK(uint64_t(found - copy) + found_size <= length);
    }

    KOP_FREE(copy);
    Global_KopAdapters[kDravoComboFuzzSlot] = saved;
    KOP_FREE(handle);
    return 0;
}

TARN_FUZZ_TARGET(dravo_combo_module)
