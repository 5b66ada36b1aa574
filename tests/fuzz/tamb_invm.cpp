// The Yelk group's iNVM walks over dwords from the input: the word lookup for every address and
// the version and image-type search. Nothing is read outside the dwords given (the lookup's heap
// block holds exactly them), a found word is the value of a word-autoload record of its address,
// and the version's fields stay within their widths.
//
// Input: up to 64 dwords, little-endian.
#include <vector>

#include "../../adapters/module0/mell_yelk.h"
#include "fuzz/devicerun.h"

int FuzzTarget_tamb_invm(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambInvmFuzzMaxInput = 4 * MELL_INVM_SIZE;

}  // namespace

int FuzzTarget_tamb_invm(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kTambInvmFuzzMaxInput);
    std::vector<uint32_t> dwords;
    while (input.More() && dwords.size() < MELL_INVM_SIZE) dwords.push_back(input.Dword());
    for (uint32_t address = 0; address < 128; ++address) {
        uint16_t word = 0;
        if (mell_find_invm_word(dwords.data(), static_cast<uint32_t>(dwords.size()), static_cast<uint8_t>(address),
                                &word) != MELL_SUCCESS)
            continue;
        bool record = false;
        for (const uint32_t dword : dwords)
            record = record || ((dword & 0x7) == 1 && ((dword >> 9) & 0x7F) == address && (dword >> 16) == word);
        FUZZ_CHECK(record);
    }
    uint32_t all[MELL_INVM_SIZE] = {};
    for (size_t i = 0; i < dwords.size(); ++i) all[i] = dwords[i];
    mell_nvm_version version{};
    (void)mell_decode_invm_version(all, &version);
    FUZZ_CHECK(version.invm_major < 64 && version.invm_minor < 16 && version.invm_image_type < 64);
    return 0;
}

TARN_FUZZ_TARGET(tamb_invm)
