// The 10G shared code's walks over an EEPROM image in memory: the generic and Tovik checksums and the
// protected-block listing, sizing and reading of the nerit, Tovik and Sarvo tables. Nothing may be read
// past the image (the sanitizers watch); a checksum walk that succeeds equals the model's own figure,
// and every listed block lies inside the image once sized.
//
// Input: the Tovik bound on section ends (16 bits, little-endian), a type mask (32 bits), then the
// image's words (little-endian); at most 1,024 words.
#include <vector>

#include "../../adapters/module3/dravo_common_eeprom.h"
#include "../../adapters/module3/dravo_common_protect.h"
#include "devices/dravo/dravonvm.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_nvm(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoNvmFuzzMaxInput = 6 + 2 * 1024;
constexpr uint16_t kDravoNvmFuzzMaxBlocks = 64;

struct DravoNvmFuzzImage {
    const std::vector<uint16_t>* Words;
};

int32_t DravoNvmFuzzRead(void* context, uint16_t word, uint16_t* value) {
    const std::vector<uint16_t>& words = *static_cast<DravoNvmFuzzImage*>(context)->Words;
    if (word >= words.size()) return DRAVO_ERR_EEPROM;
    *value = words[word];
    return DRAVO_SUCCESS;
}

using DravoNvmFuzzTable = int32_t (*)(dravo_hw*, dravo_protected_block*, uint16_t*, uint32_t, const uint16_t*,
                                       uint32_t);

void DravoNvmFuzzBlocks(dravo_hw* hw, DravoNvmFuzzTable table, uint32_t mask, const std::vector<uint16_t>& image) {
    const uint32_t words = static_cast<uint32_t>(image.size());
    uint16_t count = 0;
    if (table(hw, nullptr, &count, mask, image.data(), words) != DRAVO_SUCCESS) return;
    FUZZ_CHECK(count <= kDravoNvmFuzzMaxBlocks);
    std::vector<dravo_protected_block> blocks(count);
    if (table(hw, blocks.data(), &count, mask, image.data(), words) != DRAVO_SUCCESS) return;
    std::vector<std::vector<uint16_t>> buffers(count);
    for (uint16_t i = 0; i < count; ++i) {
        buffers[i].assign(blocks[i].size, 0);
        blocks[i].buffer = buffers[i].data();
        // A block with no words still needs a buffer to be read.
        if (blocks[i].size == 0) blocks[i].buffer = &count;
    }
    if (dravo_read_protected_blocks_generic(hw, blocks.data(), count, image.data(), words) != DRAVO_SUCCESS) return;
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t start = blocks[i].word;
        if (blocks[i].pointer != 0) start = uint32_t{image[blocks[i].word]} + blocks[i].offset;
        FUZZ_CHECK(uint64_t{start} + blocks[i].size <= words);
    }
}

}  // namespace

int FuzzTarget_dravo_nvm(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kDravoNvmFuzzMaxInput);
    const uint16_t word_size = input.Word();
    const uint32_t mask = input.Dword();
    std::vector<uint16_t> image;
    while (input.More()) image.push_back(input.Word());

    DravoNvmFuzzImage context{&image};
    const dravo_word_source source{DravoNvmFuzzRead, &context};
    const int32_t generic = dravo_checksum_walk_generic(&source);
    if (generic >= 0) FUZZ_CHECK(generic == emu::DravoNvmChecksumOlder(image));
    const int32_t tovik = dravo_checksum_walk_Tovik(&source, word_size);
    if (tovik >= 0) FUZZ_CHECK(tovik == emu::DravoNvmChecksumTovik(image, word_size));

    dravo_hw hw{};
    hw.eeprom.ops.get_protected_block_size = dravo_get_protected_block_size_generic;
    DravoNvmFuzzBlocks(&hw, dravo_get_protected_blocks_nerit, mask, image);
    DravoNvmFuzzBlocks(&hw, dravo_get_protected_blocks_Tovik, mask, image);
    DravoNvmFuzzBlocks(&hw, dravo_get_protected_blocks_Sarvo, mask, image);
    return 0;
}

TARN_FUZZ_TARGET(dravo_nvm)
