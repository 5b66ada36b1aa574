// The gigabit NVM readers over an NVM whose words come from the input: the PBA text and number, the
// raw PBA block (from the NVM and from an image), the version words and the protected blocks of a
// small table. Nothing reads or writes outside the image or the caller's buffers (the sanitizers
// watch heap blocks of exactly those sizes), and a word past the NVM's last cannot be read.
//
// Input: the text buffer's size in bytes (16 bits, little-endian), the record's block capacity in
// words (one byte), a MAC type (one byte, 1-40 by its value modulo 40), then the NVM's words
// (little-endian); at most 1,024 words.
#include <cstring>
#include <vector>

#include "../../adapters/module0/mell_api.h"
#include "../../adapters/module0/mell_nvm.h"
#include "fuzz/devicerun.h"

int FuzzTarget_tamb_nvm(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambNvmFuzzMaxInput = 4 + 2 * 1024;

std::vector<uint16_t>* g_tamb_nvm = nullptr;

mell_result TambFuzzRead(mell_hw* /*hw*/, uint16_t offset, uint16_t words, uint16_t* data) {
    if (words == 0 || uint32_t{offset} + words > g_tamb_nvm->size()) return MELL_ERR_NVM;
    std::memcpy(data, g_tamb_nvm->data() + offset, words * sizeof(uint16_t));
    return MELL_SUCCESS;
}

mell_result TambFuzzWrite(mell_hw* /*hw*/, uint16_t offset, uint16_t words, uint16_t* data) {
    if (words == 0 || uint32_t{offset} + words > g_tamb_nvm->size()) return MELL_ERR_NVM;
    std::memcpy(g_tamb_nvm->data() + offset, data, words * sizeof(uint16_t));
    return MELL_SUCCESS;
}

}  // namespace

int FuzzTarget_tamb_nvm(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kTambNvmFuzzMaxInput);
    const uint16_t text_size = input.Word();
    const uint8_t capacity = input.Byte();
    const uint32_t mac_type = input.Byte() % 40 + 1;
    std::vector<uint16_t> nvm;
    while (input.More()) nvm.push_back(input.Word());
    g_tamb_nvm = &nvm;
    const auto words = static_cast<uint32_t>(nvm.size());

    mell_hw hw{};
    mell_init_nvm_ops_generic(&hw);
    hw.mac.type = mac_type;
    hw.nvm.word_size = static_cast<uint16_t>(words);
    hw.nvm.ops.read = TambFuzzRead;
    hw.nvm.ops.write = TambFuzzWrite;

    // The text: exactly text_size bytes of the heap.
    std::vector<uint8_t> text(text_size == 0 ? 1 : text_size);
    if (mell_read_pba_string(&hw, text_size == 0 ? nullptr : text.data(), text_size) == MELL_SUCCESS)
        FUZZ_CHECK(std::memchr(text.data(), 0, text_size) != nullptr);
    uint32_t length = 0, number = 0;
    (void)mell_read_pba_length(&hw, &length);
    (void)mell_read_pba_num(&hw, &number);

    // The raw block from the image and from the NVM, into a buffer of exactly `capacity` words.
    std::vector<uint16_t> block(capacity);
    mell_pba_record record{0, 0, block.data()};
    uint16_t block_size = 0;
    (void)mell_get_pba_block_size(&hw, nvm.data(), words, &block_size);
    (void)mell_read_pba_block(&hw, nullptr, 0, capacity, &record);
    if (mell_read_pba_block(&hw, nvm.data(), words, capacity, &record) == MELL_SUCCESS) {
        std::vector<uint16_t> copy = nvm;
        FUZZ_CHECK(mell_write_pba_block(&hw, copy.data(), words, &record) == MELL_SUCCESS);
        FUZZ_CHECK(copy == nvm);
    }

    mell_nvm_version version{};
    mell_read_nvm_version_info(&hw, &version);

    // A small table: two pointer blocks of the two kinds with sizes, and one at a fixed word.
    mell_protected_block table[3] = {
        {.word = 0x30, .kind = 0x1000, .is_pointer = 1, .offset = 0, .size = 0, .mask = 0xFFFF, .buffer = nullptr},
        {.word = 0x31, .kind = 0x80, .is_pointer = 1, .offset = 2, .size = 0, .mask = 0x0FF0, .buffer = nullptr},
        {.word = 0x20, .kind = 0x80, .is_pointer = 0, .offset = 0, .size = 0, .mask = 0xFFFF, .buffer = nullptr},
    };
    uint16_t count = 0;
    if (mell_get_protected_blocks_from_table(&hw, table, 3, nullptr, &count, 0xFFFF, nvm.data(), words) !=
            MELL_SUCCESS ||
        count == 0) {
        g_tamb_nvm = nullptr;
        return 0;
    }
    std::vector<mell_protected_block> blocks(count);
    if (mell_get_protected_blocks_from_table(&hw, table, 3, blocks.data(), &count, 0xFFFF, nvm.data(), words) ==
        MELL_SUCCESS) {
        std::vector<std::vector<uint16_t>> buffers;
        for (mell_protected_block& b : blocks) {
            buffers.emplace_back(b.size == 0 ? 1 : b.size);
            b.buffer = buffers.back().data();
        }
        std::vector<uint16_t> image = nvm;
        if (mell_read_protected_blocks(&hw, blocks.data(), count, image.data(), words) == MELL_SUCCESS)
            (void)mell_write_protected_blocks(&hw, blocks.data(), count, image.data(), words);
        (void)mell_read_protected_blocks(&hw, blocks.data(), count, nullptr, 0);
    }
    g_tamb_nvm = nullptr;
    return 0;
}

TARN_FUZZ_TARGET(tamb_nvm)
