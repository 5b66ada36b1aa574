// Locating a Dox PHY firmware module in a damaged whole-flash-module image: for every module type
// the answer is a refusal or a module that lies wholly inside the image (the image lies in an
// allocation of exactly its size).
//
// Input: the bytes as 16-bit little-endian words of the image (an odd last byte is dropped).
#include <memory>

#include "../../adapters/module5/brak_phy.h"
#include "fuzz/fuzz.h"

int FuzzTarget_dox_ucode(const uint8_t* data, size_t size);

int FuzzTarget_dox_ucode(const uint8_t* data, size_t size) {
    constexpr size_t kDoxFuzzMaxInput = 4096;
    if (size > kDoxFuzzMaxInput) return 0;
    const auto count = static_cast<uint32_t>(size / 2);
    std::unique_ptr<uint16_t[]> words(new uint16_t[count == 0 ? 1 : count]);
    for (uint32_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    for (uint32_t type = 0; type <= 4; ++type) {
        uint32_t start = 0xFFFFFFFF;
        uint32_t length = 0xFFFFFFFF;
        if (_KopBrakDoxGetUcodeModuleFromBuffer(type, words.get(), count, &start, &length) != KOP_SUCCESS) continue;
        FUZZ_CHECK(type >= 1 && type <= 3);
        FUZZ_CHECK(start <= count);
        FUZZ_CHECK(length <= count - start);
    }
    return 0;
}

TARN_FUZZ_TARGET(dox_ucode)
