// The 10G part-number readers over an EEPROM whose words come from the input: the text reader writes
// only inside the caller's buffer and ends its text with a zero byte, the image readers stay inside
// the image and the block capacity, and a record read from an image writes back to the same words.
//
// Input: the text buffer's size in bytes (16 bits, little-endian), the record's block capacity in
// words (one byte), then the EEPROM's words (little-endian); at most 1,024 words. A word past the
// last one cannot be read.
#include <cstring>
#include <vector>

#include "../../adapters/module3/dravo_api.h"
#include "../../adapters/module3/dravo_common_devinfo.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_pba(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoPbaFuzzMaxInput = 3 + 2 * 1024;

std::vector<uint16_t>* g_eeprom = nullptr;

int32_t ReadWord(dravo_hw* /*hw*/, uint16_t offset, uint16_t* value) {
    if (offset >= g_eeprom->size()) return DRAVO_ERR_EEPROM;
    *value = (*g_eeprom)[offset];
    return DRAVO_SUCCESS;
}

int32_t ReadWords(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t word = static_cast<uint32_t>(offset) + i;
        if (word > 0xFFFF) return DRAVO_ERR_EEPROM;
        const int32_t status = ReadWord(hw, static_cast<uint16_t>(word), &data[i]);
        if (status != DRAVO_SUCCESS) return status;
    }
    return DRAVO_SUCCESS;
}

}  // namespace

int FuzzTarget_dravo_pba(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kDravoPbaFuzzMaxInput);
    const uint16_t text_size = input.Word();
    const uint8_t capacity = input.Byte();
    std::vector<uint16_t> eeprom;
    while (input.More()) eeprom.push_back(input.Word());
    g_eeprom = &eeprom;

    dravo_hw hw{};
    hw.eeprom.ops.read = ReadWord;
    hw.eeprom.ops.read_buffer = ReadWords;

    // The text: exactly text_size bytes of the heap, so the sanitizers see any byte past it.
    std::vector<uint8_t> text(text_size == 0 ? 1 : text_size);
    const int32_t status = dravo_read_pba_string(&hw, text.data(), text_size);
    if (status == DRAVO_SUCCESS) FUZZ_CHECK(std::memchr(text.data(), 0, text_size) != nullptr);
    if (status == DRAVO_ERR_NO_SPACE) FUZZ_CHECK(dravo_pba_string_length(&hw) > text_size);

    uint32_t number = 0;
    const bool legacy = eeprom.size() > DRAVO_PBANUM1_PTR && eeprom[DRAVO_PBANUM0_PTR] != DRAVO_PBANUM_PTR_GUARD;
    FUZZ_CHECK((dravo_read_pba_num(&hw, &number) == DRAVO_SUCCESS) == legacy);

    // The image path: the block in a buffer of exactly `capacity` words.
    std::vector<uint16_t> block(capacity);
    dravo_pba record{{0, 0}, block.data()};
    const uint32_t words = static_cast<uint32_t>(eeprom.size());
    uint16_t length = 0;
    const int32_t sized = dravo_get_pba_block_size(&hw, eeprom.data(), words, &length);
    if (dravo_read_pba_record(&hw, eeprom.data(), words, capacity, &record) == DRAVO_SUCCESS) {
        FUZZ_CHECK(sized == DRAVO_SUCCESS || record.word[0] != DRAVO_PBANUM_PTR_GUARD);
        if (record.word[0] == DRAVO_PBANUM_PTR_GUARD) FUZZ_CHECK(length <= capacity);
        std::vector<uint16_t> copy = eeprom;
        FUZZ_CHECK(dravo_write_pba_record(&hw, copy.data(), words, &record) == DRAVO_SUCCESS);
        FUZZ_CHECK(copy == eeprom);
    }
    g_eeprom = nullptr;
    return 0;
}

TARN_FUZZ_TARGET(dravo_pba)
