// Protected blocks of the EEPROM: the generation tables, the walker that lists the blocks a device or
// an image has, their sizes, and the save and merge of their contents. With an image every word comes
// from the image and nothing outside it is read; without one the EEPROM slots are used.
#include "dravo_common_protect.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_osdep.h"

namespace {

// The pointer word's value for a section that is not there. It is compared with the pointer before
// any offset is added, since 0xFFFF plus an offset no longer looks like the marker.
constexpr uint16_t kProtectAbsentSection = 0xFFFF;
// Highest word number the EEPROM calls can take. It is 32 bits wide so that sums past 0xFFFF can
// be compared with it before they are cut down to 16 bits.
constexpr uint32_t kProtectLastWord = 0xFFFF;

// Rows: word, type, pointer flag, offset in section, size (0 = computed), write mask, buffer.
const dravo_protected_block kNeritBlocks[] = {
    {0x07, 0x8, 1, 1, 1, 0x0100, nullptr},      {0x08, 0x8, 1, 1, 1, 0x0100, nullptr},
    {0x09, 0x1, 1, 1, 3, 0xFFFF, nullptr},      {0x0A, 0x1, 1, 1, 3, 0xFFFF, nullptr},
    {0x09, 0x200, 1, 0, 0, 0xFFFF, nullptr},    {0x0A, 0x200, 1, 0, 0, 0xFFFF, nullptr},
    {0x17, 0x80, 1, 0, 0, 0xFFFF, nullptr},     {0x28, 0x800, 1, 0, 6, 0xFFFF, nullptr},
    {0x27, 0x400, 1, 0, 8, 0xFFFF, nullptr},    {0x30, 0x40, 0, 0, 7, 0xFFFF, nullptr},
    {0x37, 0x2, 1, 0, 6, 0xFFFF, nullptr},      {0x38, 0x20, 0, 0, 1, 0x0003, nullptr},
    {0x06, 0x100, 1, 7, 1, 0x2700, nullptr},    {0x06, 0x20, 1, 0x11, 3, 0xFFFF, nullptr},
    {0x20, 0x1000, 1, 0, 0, 0xFFFF, nullptr},
};

// Differs from the table above around word 0x30: two rows cover 0x30-0x31 and 0x33-0x35, where the
// single seven-word row covers 0x30-0x36, so words 0x32 and 0x36 are not saved or merged here.
const dravo_protected_block kTovikBlocks[] = {
    {0x07, 0x8, 1, 1, 1, 0x0100, nullptr},      {0x08, 0x8, 1, 1, 1, 0x0100, nullptr},
    {0x09, 0x1, 1, 1, 3, 0xFFFF, nullptr},      {0x0A, 0x1, 1, 1, 3, 0xFFFF, nullptr},
    {0x09, 0x200, 1, 0, 0, 0xFFFF, nullptr},    {0x0A, 0x200, 1, 0, 0, 0xFFFF, nullptr},
    {0x17, 0x80, 1, 0, 0, 0xFFFF, nullptr},     {0x28, 0x800, 1, 0, 6, 0xFFFF, nullptr},
    {0x27, 0x400, 1, 0, 8, 0xFFFF, nullptr},    {0x30, 0x40, 0, 0, 2, 0xFFFF, nullptr},
    {0x33, 0x40, 0, 0, 3, 0xFFFF, nullptr},     {0x37, 0x2, 1, 0, 6, 0xFFFF, nullptr},
    {0x38, 0x20, 0, 0, 1, 0x0003, nullptr},     {0x06, 0x100, 1, 7, 1, 0x2000, nullptr},
    {0x00, 0x100, 0, 0, 1, 0x0700, nullptr},    {0x04, 0x10, 0, 0, 1, 0xFFFF, nullptr},
    {0x0F, 0x10, 0, 0, 1, 0xFFFF, nullptr},     {0x05, 0x10, 0, 0, 1, 0xFFFF, nullptr},
    {0x06, 0x20, 1, 0x11, 3, 0xFFFF, nullptr},  {0x20, 0x1000, 1, 0, 0, 0xFFFF, nullptr},
};

// Several rows may share a word or a type: seven go through the pointer at word 0x06 with
// different offsets, and type 0x20 alone selects nine rows. A type bit therefore names a group of
// blocks, not one block.
const dravo_protected_block kSarvoBlocks[] = {
    {0x09, 0x1, 1, 1, 3, 0xFFFF, nullptr},        {0x0A, 0x1, 1, 1, 3, 0xFFFF, nullptr},
    {0x17, 0x80, 1, 0, 0, 0xFFFF, nullptr},       {0x28, 0x400, 1, 0, 6, 0xFFFF, nullptr},
    {0x27, 0x800, 1, 0, 9, 0xFFFF, nullptr},      {0x30, 0x40, 0, 0, 7, 0xFFFF, nullptr},
    {0x37, 0x2, 1, 0, 6, 0xFFFF, nullptr},        {0x38, 0x20, 0, 0, 1, 0x01EF, nullptr},
    {0x20, 0x1000, 1, 0, 0, 0xFFFF, nullptr},     {0x01, 0x20, 0, 0, 1, 0x8F0A, nullptr},
    {0x06, 0x4000, 1, 4, 4, 0xFFFF, nullptr},     {0x06, 0x20, 1, 0x10, 2, 0xFFFF, nullptr},
    {0x06, 0x20, 1, 0x1C, 1, 0xFFFF, nullptr},    {0x07, 0x8000, 1, 2, 1, 0x0008, nullptr},
    {0x08, 0x8000, 1, 2, 1, 0x0008, nullptr},     {0x09, 0x10000, 1, 4, 2, 0xFFFF, nullptr},
    {0x0A, 0x10000, 1, 4, 2, 0xFFFF, nullptr},    {0x09, 0x20000, 1, 6, 1, 0xFFFF, nullptr},
    {0x0A, 0x20000, 1, 6, 1, 0xFFFF, nullptr},    {0x10, 0x40000, 0, 0, 1, 0xFFFF, nullptr},
    {0x2C, 0x80000, 0, 0, 1, 0xFFFF, nullptr},    {0x2F, 0x100000, 1, 0, 0x200, 0xFFFF, nullptr},
    {0x06, 0x200000, 1, 8, 1, 0x0001, nullptr},   {0x06, 0x2000, 1, 0xA, 1, 0x0020, nullptr},
    {0x06, 0x20, 1, 2, 1, 0xFFFF, nullptr},       {0x06, 0x20, 1, 0x20, 1, 0xFFFF, nullptr},
    {0x07, 0x8000, 1, 0, 2, 0xFFFF, nullptr},     {0x08, 0x8000, 1, 0, 2, 0xFFFF, nullptr},
    {0x09, 0x20, 1, 0, 1, 0xFFFF, nullptr},       {0x0A, 0x20, 1, 0, 1, 0xFFFF, nullptr},
    {0x25, 0x20, 0, 0, 2, 0xFFFF, nullptr},
};

constexpr uint32_t kNeritRows = sizeof(kNeritBlocks) / sizeof(kNeritBlocks[0]);
constexpr uint32_t kTovikRows = sizeof(kTovikBlocks) / sizeof(kTovikBlocks[0]);
constexpr uint32_t kSarvoRows = sizeof(kSarvoBlocks) / sizeof(kSarvoBlocks[0]);
// Changing a table means changing its number here too. The Sarvo count also sizes the local array
// in ProtectFromPrivateCopy, so it has to stay the largest of the three.
static_assert(kNeritRows == 15 && kTovikRows == 20 && kSarvoRows == 31);

// One word of the image (-32 outside it) or of the EEPROM (its read status).
int32_t ProtectBlockWord(dravo_hw* hw, uint32_t word, const uint16_t* image, uint32_t words, uint16_t* value) {
    if (image != nullptr) {
        if (word >= words) return DRAVO_ERR_INVALID_ARGUMENT;
        *value = image[word];
        return DRAVO_SUCCESS;
    }
    // Without this test the cast below would wrap, and word 0x10000 would quietly read word 0.
    if (word > kProtectLastWord) return DRAVO_ERR_INVALID_ARGUMENT;
    return dravo_read_eeprom(hw, static_cast<uint16_t>(word), value);
}

// The block's first word; the pointer's value is handed back for the absent-section test.
int32_t ProtectBlockStart(dravo_hw* hw, const dravo_protected_block* block, const uint16_t* image, uint32_t words,
                   uint32_t* start, uint16_t* pointer) {
    *pointer = 0;
    // A direct row starts at its own word and its offset is not used. The pointer stays 0, so it
    // cannot be taken for an absent section.
    if (block->pointer == 0) {
        *start = block->word;
        return DRAVO_SUCCESS;
    }
    // The sum is kept in 32 bits: word 0x06 holding 0x0400 with offset 0x11 gives 0x0411, while
    // 0xFFF8 gives 0x10009 and not a wrapped 0x0009, so the callers' range checks can refuse it. A
    // pointer of 0xFFFF still returns success here; the caller has to look at it.
    const int32_t status = ProtectBlockWord(hw, block->word, image, words, pointer);
    if (status != DRAVO_SUCCESS) return status;
    *start = uint32_t{*pointer} + block->offset;
    return DRAVO_SUCCESS;
}

// A signed block counts only when its first word is the signature.
int32_t ProtectValidateProtectedBlock(dravo_hw* hw, const dravo_protected_block* row, const uint16_t* image, uint32_t words,
                               bool* valid) {
    uint16_t first = 0;
    // The probe is a copy cut to one word with a local buffer. The signature can thus be tested
    // before the block's size is known, and the table row keeps its size and null buffer.
    dravo_protected_block probe = *row;
    probe.size = 1;
    probe.buffer = &first;
    const int32_t status = dravo_read_eeprom_protected_block_generic(hw, &probe, image, words);
    if (status != DRAVO_SUCCESS) return status;
    *valid = first == DRAVO_PROTECTED_BLOCK_SIGNATURE;
    return DRAVO_SUCCESS;
}

// Runs the walker on a local copy of a generation table. `count` must not exceed kSarvoRows, the
// array's length; entries past `count` stay unset, and the walker is given the same count, so it
// does not reach them.
int32_t ProtectFromPrivateCopy(dravo_hw* hw, const dravo_protected_block* rows, uint32_t count, dravo_protected_block* out,
                        uint16_t* out_count, uint32_t type_mask, const uint16_t* image, uint32_t words) {
    if (out_count == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    dravo_protected_block table[kSarvoRows];
    std::memcpy(static_cast<void*>(table), rows, count * sizeof(dravo_protected_block));
    return dravo_get_protected_blocks_from_table(hw, table, count, out, out_count, type_mask, image, words);
}

// A list of blocks, each with a buffer (checked before anything is read), block by block up to the
// first failure.
template <class Image>
int32_t ProtectEachBlock(dravo_hw* hw, dravo_protected_block* blocks, uint16_t count, Image* image, uint32_t words,
                         int32_t (*one)(dravo_hw*, dravo_protected_block*, Image*, uint32_t)) {
    if (blocks == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    // A separate pass, so that a missing buffer late in the list is found before the first block
    // has been read or written. Blocks handed out by the walker carry the null buffer of their
    // table row, so the caller must attach one of at least `size` words to each.
    for (uint16_t i = 0; i < count; ++i)
        if (blocks[i].buffer == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    // Nothing is rolled back on a failure: the blocks before the failing one remain read or
    // written. An empty list succeeds.
    for (uint16_t i = 0; i < count; ++i) {
        const int32_t status = one(hw, &blocks[i], image, words);
        if (status != DRAVO_SUCCESS) return status;
    }
    return DRAVO_SUCCESS;
}

}  // namespace

// Fills in the size, in words, of a block whose row has 0 there, from a length stored in the block
// itself. The row's offset plays no part: the length is looked up from the section's first word.
// If the lookup fails, the size stays 0.
int32_t dravo_get_protected_block_size_generic(dravo_hw* hw, dravo_protected_block* block, const uint16_t* image,
                                               uint32_t words) {
    if (block == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    // A fixed size is final, and so is one already computed; to measure a block again the caller
    // must first set its size to 0.
    if (block->size != 0) return DRAVO_SUCCESS;
    uint32_t base = block->word;
    if (block->pointer != 0) {
        uint16_t pointer = 0;
        const int32_t status = ProtectBlockWord(hw, block->word, image, words, &pointer);
        if (status != DRAVO_SUCCESS) return status;
        // Absent is a success with size 0, not an error. The walker drops such rows before asking
        // for a size, so this serves direct callers.
        if (pointer == kProtectAbsentSection) {
            block->size = 0;
            return DRAVO_SUCCESS;
        }
        base = pointer;
    }
    uint16_t value = 0;
    int32_t status = DRAVO_SUCCESS;
    switch (block->type) {
        // The second word holds a length in bytes, halved to words with an odd byte dropped:
        // 0x0011 is 17 bytes and gives 8 words.
        case DRAVO_PROTECTED_BLOCK_BYTE_LENGTH:
            status = ProtectBlockWord(hw, base + 1, image, words, &value);
            if (status == DRAVO_SUCCESS) block->size = value >> 1;
            return status;
        // Only the high byte of the second word is the length, again in bytes: 0x2A00 is 42 bytes
        // and gives 21 words. The low byte is ignored.
        case DRAVO_PROTECTED_BLOCK_SIGNED:
            status = ProtectBlockWord(hw, base + 1, image, words, &value);
            if (status == DRAVO_SUCCESS) block->size = (value >> 8) >> 1;
            return status;
        // The first word counts the words after it, so one is added for the count word itself: 5
        // gives 6. Widening first keeps a count of 0xFFFF from wrapping to 0.
        case DRAVO_PROTECTED_BLOCK_WORD_COUNT:
            status = ProtectBlockWord(hw, base, image, words, &value);
            if (status == DRAVO_SUCCESS) block->size = uint32_t{value} + 1;
            return status;
        // A size of 0 is allowed only for the three types above; a new table row of another type
        // needs a fixed size.
        default:
            return DRAVO_ERR_INVALID_ARGUMENT;
    }
}

// Copies `size` words into the caller's buffer, from the image or the EEPROM. The size must
// already be filled in, as a row still at 0 copies nothing, and the buffer's length cannot be
// checked here.
int32_t dravo_read_eeprom_protected_block_generic(dravo_hw* hw, dravo_protected_block* block, const uint16_t* image,
                                                  uint32_t words) {
    if (block == nullptr || block->buffer == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    uint32_t start = 0;
    uint16_t pointer = 0;
    const int32_t status = ProtectBlockStart(hw, block, image, words, &start, &pointer);
    if (status != DRAVO_SUCCESS) return status;
    if (image != nullptr) {
        // The sum is made in 64 bits so that a large size cannot wrap and slip under the limit.
        if (uint64_t{start} + block->size > words) return DRAVO_ERR_INVALID_ARGUMENT;
        std::memcpy(block->buffer, image + start, size_t{block->size} * sizeof(uint16_t));
        return DRAVO_SUCCESS;
    }
    // The EEPROM's word numbers are 16 bits; a block that would run past them is refused.
    if (uint64_t{start} + block->size > uint64_t{kProtectLastWord} + 1 || block->size > kProtectLastWord)
        return DRAVO_ERR_INVALID_ARGUMENT;
    // The second half of the test above matters for a block of 0x10000 words at word 0: it ends
    // exactly at the limit, but its size would become 0 in this cast.
    return dravo_read_eeprom_buffer(hw, static_cast<uint16_t>(start), static_cast<uint16_t>(block->size),
                                    block->buffer);
}

int32_t dravo_read_protected_blocks_generic(dravo_hw* hw, dravo_protected_block* blocks, uint16_t count,
                                            const uint16_t* image, uint32_t words) {
    return ProtectEachBlock(hw, blocks, count, image, words, dravo_read_eeprom_protected_block_generic);
}

// Merges a saved block back under the row's write mask. With an image the result goes into the
// image and no EEPROM word is written; without one each merged word is written to the EEPROM.
int32_t dravo_write_eeprom_protected_block_generic(dravo_hw* hw, dravo_protected_block* block, uint16_t* image,
                                                   uint32_t words) {
    if (block == nullptr || block->buffer == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    uint32_t start = 0;
    uint16_t pointer = 0;
    int32_t status = ProtectBlockStart(hw, block, image, words, &start, &pointer);
    if (status != DRAVO_SUCCESS) return status;
    // Success, so that a list of saved blocks goes on with the next one when the target lacks this
    // section.
    if (block->pointer != 0 && pointer == kProtectAbsentSection) {
        dravo_debug(__func__, "Cannot merge record %d",
                          static_cast<int>(block->word));
        return DRAVO_SUCCESS;
    }
    const uint64_t end = uint64_t{start} + block->size;
    // Both limits are tested before the loop, so a block that does not fit changes nothing. The
    // second also keeps the 16-bit casts in the loop exact.
    if (image != nullptr && words < end) return DRAVO_ERR_INVALID_ARGUMENT;
    if (end > uint64_t{kProtectLastWord} + 1) return DRAVO_ERR_INVALID_ARGUMENT;
    const uint16_t mask = static_cast<uint16_t>(block->write_mask);
    for (uint32_t at = start; at < end; ++at) {
        uint16_t current = 0;
        status = dravo_read_eeprom(hw, static_cast<uint16_t>(at), &current);
        if (status != DRAVO_SUCCESS) return status;
        // Bits set in the mask come from the saved block, the others keep their current value.
        // With mask 0x0100, current 0x1234 and saved 0x0F00 the result is 0x1334.
        const uint16_t merged = static_cast<uint16_t>((current & ~mask) | (block->buffer[at - start] & mask));
        if (image != nullptr) {
            image[at] = merged;
            continue;
        }
        status = dravo_write_eeprom(hw, static_cast<uint16_t>(at), merged);
        // A failure here or in the read leaves the words before it already merged.
        if (status != DRAVO_SUCCESS) return status;
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_write_protected_blocks_generic(dravo_hw* hw, dravo_protected_block* blocks, uint16_t count,
                                             uint16_t* image, uint32_t words) {
    return ProtectEachBlock(hw, blocks, count, image, words, dravo_write_eeprom_protected_block_generic);
}

// Lists the rows that match the type mask and are present. With `out` null it only counts, and the
// incoming *out_count is ignored; otherwise *out_count is the capacity going in and the number
// found coming out. On an error *out_count is unchanged, though entries of `out` may already be
// filled.
int32_t dravo_get_protected_blocks_from_table(dravo_hw* hw, const dravo_protected_block* table, uint32_t rows,
                                              dravo_protected_block* out, uint16_t* out_count, uint32_t type_mask,
                                              const uint16_t* image, uint32_t words) {
    if (table == nullptr || out_count == nullptr) return DRAVO_ERR_INVALID_ARGUMENT;
    uint16_t found = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        const dravo_protected_block& row = table[i];
        // Any shared bit selects the row: 0x28 picks types 0x8 and 0x20, and a mask of 0 picks
        // none, giving a count of 0.
        if ((row.type & type_mask) == 0) continue;
        if (row.pointer != 0) {
            uint16_t pointer = 0;
            const int32_t status = ProtectBlockWord(hw, row.word, image, words, &pointer);
            if (status != DRAVO_SUCCESS) return status;
            // Must come before the signature test and the size lookup, which would otherwise
            // follow 0xFFFF as if it were a real address.
            if (pointer == kProtectAbsentSection) continue;
        }
        if (row.type == DRAVO_PROTECTED_BLOCK_SIGNED) {
            bool valid = false;
            const int32_t status = ProtectValidateProtectedBlock(hw, &row, image, words, &valid);
            if (status != DRAVO_SUCCESS) return status;
            if (!valid) continue;
        }
        if (out != nullptr) {
            // Raised only when one more block is found than fits: a capacity of 3 with three
            // matches succeeds, a fourth match fails.
            if (found >= *out_count) return DRAVO_ERR_NO_SPACE;
            out[found] = row;
            // The size is computed in the caller's copy, so the table row keeps its 0 and is
            // measured afresh for each device or image.
            const int32_t status = dravo_get_protected_block_size(hw, &out[found], image, words);
            if (status != DRAVO_SUCCESS) return status;
        }
        ++found;
    }
    *out_count = found;
    return DRAVO_SUCCESS;
}

// A caller can pass a null `out` to learn the count, allocate that many entries, then call again
// with the same mask and image and with *out_count as the capacity.
int32_t dravo_get_protected_blocks_nerit(dravo_hw* hw, dravo_protected_block* out, uint16_t* out_count,
                                         uint32_t type_mask, const uint16_t* image, uint32_t words) {
    return ProtectFromPrivateCopy(hw, kNeritBlocks, kNeritRows, out, out_count, type_mask, image, words);
}

int32_t dravo_get_protected_blocks_Tovik(dravo_hw* hw, dravo_protected_block* out, uint16_t* out_count,
                                         uint32_t type_mask, const uint16_t* image, uint32_t words) {
    return ProtectFromPrivateCopy(hw, kTovikBlocks, kTovikRows, out, out_count, type_mask, image, words);
}

int32_t dravo_get_protected_blocks_Sarvo(dravo_hw* hw, dravo_protected_block* out, uint16_t* out_count,
                                         uint32_t type_mask, const uint16_t* image, uint32_t words) {
    return ProtectFromPrivateCopy(hw, kSarvoBlocks, kSarvoRows, out, out_count, type_mask, image, words);
}
