// NVM protected blocks: the shadow-RAM areas of a running adapter that a new shadow-RAM image must
// not overwrite. A fixed table names them; callers select blocks by kind, size them, save their
// contents from the device or an image and merge saved contents back into the device or an image.
#include <cstring>

#include "brak_nvm.h"
#include "brak_osdep.h"

namespace {

// The blocks, in order: the OEM area (its byte length in its second word), three blocks that start with
// their length in words, and the one word at 0x33.
const brak_protected_block kBrakProtectedBlockTable[] = {
    {0x17, BRAK_PROTECTED_BLOCK_BYTE_LENGTH, 1, 0, 0, 0xFFFF, nullptr},
    {0x30, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 0, 0xFFFF, nullptr},
    {0x31, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 0, 0xFFFF, nullptr},
    {0x33, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 0, 0, 1, 0xFFFF, nullptr},
    {0x37, BRAK_PROTECTED_BLOCK_WORD_LENGTH2, 1, 0, 0, 0xFFFF, nullptr},
};
constexpr uint32_t kBrakProtectedBlockEntries = sizeof(kBrakProtectedBlockTable) / sizeof(kBrakProtectedBlockTable[0]);
// An unset pointer leaves a block out of the selection and makes a write fail with
// BRAK_ERR_CONFIG.
constexpr uint16_t kBrakProtectedUnsetPointer = 0xFFFF;

// A word of the image when one is given (BRAK_ERR_PARAM past its end), else of the device.
int32_t BrakBlockWord(brak_hw* hw, uint32_t word, const uint16_t* image, uint32_t image_words, uint16_t* value) {
    if (image != nullptr) {
        // The bound is in words, not bytes: an image of 0x8000 words accepts 0x7FFF and refuses
        // 0x8000.
        if (word >= image_words) return BRAK_ERR_PARAM;
        *value = image[word];
        return BRAK_SUCCESS;
    }
    // Block starts are worked out in 32 bits, but the shadow-RAM read takes a 16-bit offset.
    // Without this check the cast would wrap 0x10000 to word 0 and return an unrelated word.
    if (word > 0xFFFF) return BRAK_ERR_PARAM;
    return brak_read_sr_word(hw, static_cast<uint16_t>(word), value);
}

// The block's first word: its own word, or its pointer's value plus the area offset.
int32_t BrakBlockStart(brak_hw* hw, const brak_protected_block* block, const uint16_t* image, uint32_t image_words,
                       uint32_t* start, uint16_t* pointer) {
    *pointer = 0;
    // A direct block reports pointer 0, so a caller must look at block->indirect before it reads
    // meaning into the pointer.
    if (!block->indirect) {
        *start = block->word;
        return BRAK_SUCCESS;
    }
    // With an image, the pointer word comes from the image too, so a block that sits elsewhere in
    // the image is found at its place there. The sum below is made in 32 bits and cannot wrap at
    // 0xFFFF; the callers check its range.
    const int32_t status = BrakBlockWord(hw, block->word, image, image_words, pointer);
    if (status != BRAK_SUCCESS) return status;
    *start = uint32_t{*pointer} + block->area_offset;
    return BRAK_SUCCESS;
}

}  // namespace

int32_t brak_get_protected_blocks(brak_hw* hw, brak_protected_block* blocks, uint16_t* count, uint32_t selector,
                                  const uint16_t* image, uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    if (count == nullptr) return BRAK_ERR_PARAM;
    brak_protected_block table[kBrakProtectedBlockEntries];
    // The default member initialisers make the struct non-trivial but still trivially copyable, so
    // a byte copy is valid; the cast to void* states that this is meant.
    std::memcpy(static_cast<void*>(table), kBrakProtectedBlockTable, sizeof(table));
    return brak_get_protected_blocks_from_table(hw, table, kBrakProtectedBlockEntries, blocks, count, selector, image,
                                                image_words);
}

// Works in two ways. With blocks null it just counts the matches; with blocks given, *count holds
// the array's capacity on entry and the number filled on return. On an error *count keeps its old
// value, though some entries of blocks may already be filled.
int32_t brak_get_protected_blocks_from_table(brak_hw* hw, const brak_protected_block* table, uint32_t entries,
                                             brak_protected_block* blocks, uint16_t* count, uint32_t selector,
                                             const uint16_t* image, uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    if (table == nullptr || count == nullptr) return BRAK_ERR_PARAM;
    uint16_t found = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const brak_protected_block& entry = table[i];
        // One shared bit is enough. Selector 0x40 takes the entries at 0x30, 0x31 and 0x33 of the
        // fixed table; 0xC0 adds the one at 0x17.
        if ((entry.kind & selector) == 0) continue;
        if (entry.indirect) {
            // Selection looks at the device: a block the device does not have is left out.
            uint16_t pointer = 0;
            if (entry.word > 0xFFFF) return BRAK_ERR_PARAM;
            const int32_t status = brak_read_sr_word(hw, static_cast<uint16_t>(entry.word), &pointer);
            if (status != BRAK_SUCCESS) return status;
            if (pointer == kBrakProtectedUnsetPointer) continue;
        }
        if (blocks != nullptr) {
            // Tested before the entry is written, so the caller's array is not overrun when more
            // blocks match than it can hold.
            if (found >= *count) return BRAK_ERR_BUF_TOO_SHORT;
            brak_protected_block& out = blocks[found];
            // The struct copy would replace the caller's buffer pointer with the table's null one,
            // so it is saved here and put back afterwards.
            uint16_t* data = out.data;
            out = entry;
            out.data = data;
            // The size comes from the image when one is given, although the block was selected by
            // the device's pointer.
            const int32_t status = brak_get_protected_block_size(hw, &out, image, image_words);
            if (status != BRAK_SUCCESS) return status;
        }
        ++found;
    }
    *count = found;
    return BRAK_SUCCESS;
}

int32_t brak_get_protected_block_size(brak_hw* hw, brak_protected_block* block, const uint16_t* image,
                                      uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    if (block == nullptr) return BRAK_ERR_PARAM;
    // A size that is already set stands. The one-word block at 0x33 has size 1 in the table and
    // ends here; to size a block afresh, its size must first be set to 0.
    if (block->size != 0) return BRAK_SUCCESS;
    uint16_t pointer = 0;
    if (block->indirect) {
        const int32_t status = BrakBlockWord(hw, block->word, image, image_words, &pointer);
        if (status != BRAK_SUCCESS) return status;
        // The top bit is ignored, so 0x7FFF and 0xFFFF both mean that there is no block. This is a
        // success with size 0, not an error.
        if ((pointer & 0x7FFF) == 0x7FFF) {
            block->size = 0;
            return BRAK_SUCCESS;
        }
    }
    uint16_t length = 0;
    int32_t status = BRAK_SUCCESS;
    // The kind is compared as a whole value here, not as a bit mask, so a block with two kind bits
    // set ends in the default case.
    switch (block->kind) {
        case BRAK_PROTECTED_BLOCK_WORD_LENGTH:
        case BRAK_PROTECTED_BLOCK_WORD_LENGTH2:
            status = BrakBlockWord(hw, pointer, image, image_words, &length);
            // The stored length leaves out the length word itself, and the block is saved together
            // with it: a length of 0x10 gives 0x11 words.
            if (status == BRAK_SUCCESS) block->size = static_cast<uint16_t>(length + 1);
            return status;
        case BRAK_PROTECTED_BLOCK_BYTE_LENGTH:
            status = BrakBlockWord(hw, uint32_t{pointer} + 1, image, image_words, &length);
            // The length is in bytes and the size in words: 0x20 bytes give 0x10 words.
            if (status == BRAK_SUCCESS) block->size = static_cast<uint16_t>(length >> 1);
            return status;
        default:
            return BRAK_ERR_PARAM;
    }
}

int32_t brak_read_protected_block(brak_hw* hw, brak_protected_block* block, const uint16_t* image,
                                  uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    // The block must be sized beforehand, as this function copies block->size words and does not
    // work the size out. The buffer must be present even when the size is 0.
    if (block == nullptr || block->data == nullptr) return BRAK_ERR_PARAM;
    uint32_t start = 0;
    uint16_t pointer = 0;
    int32_t status = BrakBlockStart(hw, block, image, image_words, &start, &pointer);
    if (status != BRAK_SUCCESS) return status;
    if (image != nullptr) {
        // The sum is made in 64 bits so that a large start cannot wrap past the check.
        if (uint64_t{start} + block->size > image_words) return BRAK_ERR_PARAM;
        std::memcpy(block->data, image + start, size_t{block->size} * sizeof(uint16_t));
        return BRAK_SUCCESS;
    }
    if (block->size == 0) return BRAK_SUCCESS;
    if (start > 0xFFFF) return BRAK_ERR_PARAM;
    // The read takes the word count by address, so it gets a copy and block->size stays as it was.
    uint16_t words = block->size;
    return brak_read_sr_buffer_locked(hw, static_cast<uint16_t>(start), &words, block->data);
}

int32_t brak_write_protected_block(brak_hw* hw, brak_protected_block* block, uint16_t* image, uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    if (block == nullptr || block->data == nullptr) return BRAK_ERR_PARAM;
    uint32_t start = 0;
    uint16_t pointer = 0;
    int32_t status = BrakBlockStart(hw, block, image, image_words, &start, &pointer);
    if (status != BRAK_SUCCESS) return status;
    // With no pointer there is no place to merge into, and start would be computed from 0xFFFF.
    // The call stops here, before a word is changed.
    if (block->indirect && pointer == kBrakProtectedUnsetPointer) {
        brak_debug_print(hw, 0, "%s: Error. Cannot merge record %d", __func__, block->word);
        return BRAK_ERR_CONFIG;
    }
    // For an image the whole range is checked before the first word changes. For the device each
    // word is checked in the loop, so an error there can leave the earlier words written.
    if (image != nullptr && uint64_t{start} + block->size > image_words) return BRAK_ERR_PARAM;
    for (uint32_t i = 0; i < block->size; ++i) {
        // Merge with the device's current word: only the mask's bits come from the saved data.
        uint16_t current = 0;
        const uint32_t at = start + i;
        if (at > 0xFFFF) return BRAK_ERR_PARAM;
        status = brak_read_sr_word(hw, static_cast<uint16_t>(at), &current);
        if (status != BRAK_SUCCESS) return status;
        // With mask 0x00FF, a current word of 0x1234 and saved data of 0xABCD, the result is
        // 0x12CD. The table's mask of 0xFFFF takes the saved word whole.
        uint16_t merged = static_cast<uint16_t>((current & ~block->mask) | (block->data[i] & block->mask));
        if (image != nullptr) {
            image[at] = merged;
            continue;
        }
        status = __brak_write_nvm_word(hw, at, &merged);
        if (status != BRAK_SUCCESS) return status;
    }
    return BRAK_SUCCESS;
}

int32_t brak_read_protected_blocks(brak_hw* hw, brak_protected_block* blocks, uint16_t count, const uint16_t* image,
                                   uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    if (blocks == nullptr) return BRAK_ERR_PARAM;
    // Every buffer is checked in a pass of its own, so a missing one is reported before any block
    // has been read.
    for (uint16_t i = 0; i < count; ++i)
        if (blocks[i].data == nullptr) return BRAK_ERR_PARAM;
    for (uint16_t i = 0; i < count; ++i) {
        const int32_t status = brak_read_protected_block(hw, &blocks[i], image, image_words);
        if (status != BRAK_SUCCESS) return status;
    }
    return BRAK_SUCCESS;
}

int32_t brak_write_protected_blocks(brak_hw* hw, brak_protected_block* blocks, uint16_t count, uint16_t* image,
                                    uint32_t image_words) {
    brak_debug_print(hw, 0, "Entering %s\n", __func__);
    if (blocks == nullptr) return BRAK_ERR_PARAM;
    // Checked ahead of the writes, so that a missing buffer in a later block cannot leave the
    // earlier blocks already merged.
    for (uint16_t i = 0; i < count; ++i)
        if (blocks[i].data == nullptr) return BRAK_ERR_PARAM;
    for (uint16_t i = 0; i < count; ++i) {
        const int32_t status = brak_write_protected_block(hw, &blocks[i], image, image_words);
        // Stops at the first failure; blocks merged before it stay merged, as nothing is rolled
        // back.
        if (status != BRAK_SUCCESS) return status;
    }
    return BRAK_SUCCESS;
}
