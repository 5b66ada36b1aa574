// The Brindo family's non-link half: the software/firmware resource semaphore, the NVM parameters,
// lock, LED word, per-section checksums and protected blocks, the thermal sensor and the
// bit-banged I2C engine.
#include <array>
#include <cstddef>

#include "mell_brindo.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"

namespace {

constexpr uint32_t kNvmBrindoEecd = 0x00010;
constexpr uint32_t kNvmBrindoEecdSizeShift = 11;
constexpr uint32_t kNvmBrindoEecdSizeMask = 0xF;
constexpr uint32_t kNvmBrindoEecdAddrBits = 0x400;
constexpr uint32_t kNvmBrindoEecdBlocked = 0x8000;
constexpr uint32_t kNvmBrindoEecdErrors = 0x38000;
constexpr uint32_t kNvmBrindoEecdClearErrors = 0x40000;
constexpr uint16_t kNvmBrindoLargeWords = 32768;
constexpr uint32_t kNvmBrindoSwfwTries = 200;
constexpr uint32_t kNvmBrindoSwfwDelayMs = 5;

constexpr uint16_t kNvmBrindoCompatWord = 0x03;
constexpr uint16_t kNvmBrindoCompatSections = 0x8000;
constexpr uint16_t kNvmBrindoLedWord = 0x04;
constexpr uint16_t kNvmBrindoLedSerdes = 0x1118;
constexpr uint16_t kNvmBrindoSectionWords = 64;
constexpr uint16_t kNvmBrindoSections = 4;
constexpr uint16_t kNvmBrindoEtsPointer = 0x3E;
constexpr uint16_t kNvmBrindoInvalid = 0xFFFF;
constexpr uint32_t kNvmBrindoKindLargeBlock = 0x2000;
constexpr uint32_t kNvmBrindoLargeBlockTail = 128;

// Section 0 starts at word 0 and the others at 0x80, 0xC0 and 0x100. The formula skips the 64
// words at 0x40, which belong to no section, so section times 64 would be wrong from section 1 on.
uint16_t NvmBrindoSectionStart(uint16_t section) {
    return section == 0 ? 0 : static_cast<uint16_t>(0x40 * (section + 1));
}

// Runs a checksum operation on LAN sections 0 to count - 1, stopping at the first failure.
mell_result NvmBrindoEachSection(mell_hw* hw, uint16_t count, mell_result (*each)(mell_hw*, uint16_t)) {
    // A failure leaves the later sections untouched; for an update, the sections before it already
    // have their new checksums.
    for (uint16_t section = 0; section < count; ++section) {
        const mell_result ret = each(hw, NvmBrindoSectionStart(section));
        if (ret != MELL_SUCCESS) return ret;
    }
    return MELL_SUCCESS;
}

mell_result NvmBrindoRead(mell_hw* hw, uint32_t word, uint16_t* value) {
    if (hw->nvm.ops.read == nullptr) return MELL_ERR_NVM;
    return hw->nvm.ops.read(hw, static_cast<uint16_t>(word), 1, value);
}

mell_result NvmBrindoWrite(mell_hw* hw, uint32_t word, uint16_t value) {
    if (hw->nvm.ops.write == nullptr) return MELL_ERR_NVM;
    return hw->nvm.ops.write(hw, static_cast<uint16_t>(word), 1, &value);
}

}  // namespace

// ---- the software/firmware resource semaphore ----

mell_result mell_acquire_swfw_sync_brindo(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    const uint32_t swmask = mask;
    const uint32_t fwmask = static_cast<uint32_t>(mask) << 16;
    // Up to 200 tries 5 ms apart, so about one second of sleeping before the timeout. Only a busy
    // resource is retried; failing to get the hardware semaphore ends the wait at once.
    for (uint32_t i = 0; i < kNvmBrindoSwfwTries; ++i) {
        if (mell_get_hw_semaphore_generic(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC;
        const uint32_t sync = mell_read_reg(hw, MELL_SW_FW_SYNC);
        // For mask 0x2 this tests 0x20002, so a claim by either side blocks. The check and the
        // write below happen under the hardware semaphore, which keeps two agents from both seeing
        // the bit clear and both taking it.
        if ((sync & (swmask | fwmask)) == 0) {
            mell_write_reg(hw, MELL_SW_FW_SYNC, sync | swmask);
            mell_put_hw_semaphore_generic(hw);
            return MELL_SUCCESS;
        }
        // Firmware or another agent holds it: let go and try again shortly.
        mell_put_hw_semaphore_generic(hw);
        mell_msec_delay(kNvmBrindoSwfwDelayMs);
    }
    mell_debug(__func__, "Driver can't access resource, SW_FW_SYNC timeout.\n");
    return MELL_ERR_SWFW_SYNC;
}

// The hardware semaphore is tried as often as the acquire tries; when it never comes the bits this
// program held are cleared anyway, so that the resource is not kept for ever.
void mell_release_swfw_sync_brindo(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    bool locked = false;
    for (uint32_t i = 0; i < kNvmBrindoSwfwTries && !locked; ++i) locked = mell_get_hw_semaphore_generic(hw) == MELL_SUCCESS;
    if (!locked) mell_debug(__func__, "Failed to release SW_FW_SYNC.\n");
    // Clears only the software bits in mask. The mask is 16 bits wide, so its complement keeps the
    // firmware half and other software claims as read.
    mell_write_reg(hw, MELL_SW_FW_SYNC, mell_read_reg(hw, MELL_SW_FW_SYNC) & ~static_cast<uint32_t>(mask));
    if (locked) mell_put_hw_semaphore_generic(hw);
}

// ---- NVM parameters, lock and LED word ----

mell_result mell_init_nvm_params_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The geometry comes from one control register, then the operation table is filled. Defaults
    // go in first and the switch replaces them for the types that differ, so a new default must
    // stay above the switch.
    mell_nvm_info& nvm = hw->nvm;
    const uint32_t eecd = mell_read_reg(hw, kNvmBrindoEecd);
    // The word count is 2 to the power of the field plus 6: a field of 8 gives 14 and 16384 words.
    // The cap at 15 keeps the result, 32768, within the 16 bits of word_size; an exponent of 16
    // would be stored as 0.
    uint32_t size = ((eecd >> kNvmBrindoEecdSizeShift) & kNvmBrindoEecdSizeMask) + 6;
    if (size > 15) size = 15;
    nvm.word_size = static_cast<uint16_t>(1u << size);
    const uint32_t type = hw->mac.type;
    // Relies on the order of the type enumeration: types up to mell_ploda are set up as SPI
    // EEPROMs, later ones as flash, with the SPI fields left as they were.
    if (type <= mell_ploda) {
        nvm.opcode_bits = 8;
        nvm.delay_usec = 1;
        const bool wide = (eecd & kNvmBrindoEecdAddrBits) != 0;
        nvm.page_size = wide ? 32 : 8;
        nvm.address_bits = wide ? 16 : 8;
        if (nvm.word_size == kNvmBrindoLargeWords) nvm.page_size = 128;
        nvm.type = mell_nvm_eeprom_spi;
    } else {
        nvm.type = mell_nvm_flash_hw;
    }
    mell_nvm_operations& ops = nvm.ops;
    ops.acquire = mell_acquire_nvm_brindo;
    ops.release = mell_release_nvm_brindo;
    ops.read = nvm.word_size == kNvmBrindoLargeWords ? mell_read_nvm_spi : mell_read_nvm_eerd;
    ops.write = mell_write_nvm_spi;
    ops.validate_checksum = mell_validate_nvm_checksum_generic;
    ops.update_checksum = mell_update_nvm_checksum_generic;
    ops.valid_led_default = mell_valid_led_default_brindo;
    switch (type) {
        case mell_zaltu: ops.get_protected_blocks = mell_get_protected_blocks_zaltu; break;
        case mell_hespa:
            ops.get_protected_blocks = mell_get_protected_blocks_hespa;
            ops.validate_checksum = mell_validate_nvm_checksum_hespa;
            ops.update_checksum = mell_update_nvm_checksum_hespa;
            break;
        case mell_pondo:
            ops.get_protected_blocks = mell_get_protected_blocks_pondo;
            ops.validate_checksum = mell_validate_nvm_checksum_pondo;
            ops.update_checksum = mell_update_nvm_checksum_pondo;
            break;
        // Ploda shares the Hespa block table but keeps the generic checksum pair. A type without a
        // case keeps its protected block pointer as it was.
        case mell_ploda: ops.get_protected_blocks = mell_get_protected_blocks_hespa; break;
        default: break;
    }
    return MELL_SUCCESS;
}

// Takes the shared resource first, then clears a latched access error while it owns the resource,
// and only then asks for the generic lock. If that fails the resource is given back, so an error
// answer leaves the resource free.
mell_result mell_acquire_nvm_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_acquire_swfw_sync_brindo(hw, MELL_SWFW_NVM);
    if (ret != MELL_SUCCESS) return ret;
    const uint32_t eecd = mell_read_reg(hw, kNvmBrindoEecd);
    if (hw->mac.type == mell_pondo && (eecd & kNvmBrindoEecdErrors) != 0) {
        mell_write_reg(hw, kNvmBrindoEecd, eecd | kNvmBrindoEecdClearErrors);
        mell_debug(__func__, "Nvm bit banging access error detected and cleared.\n");
    }
    if (hw->mac.type == mell_hespa && (eecd & kNvmBrindoEecdBlocked) != 0) {
        mell_write_reg(hw, kNvmBrindoEecd, eecd | kNvmBrindoEecdBlocked);
        mell_debug(__func__, "Nvm bit banging access error detected and cleared.\n");
    }
    ret = mell_acquire_nvm_generic(hw);
    if (ret != MELL_SUCCESS) mell_release_swfw_sync_brindo(hw, MELL_SWFW_NVM);
    return ret;
}

void mell_release_nvm_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Reverse order of the acquire, so the generic lock is dropped while the resource is still
    // owned.
    mell_release_nvm_generic(hw);
    mell_release_swfw_sync_brindo(hw, MELL_SWFW_NVM);
}

// Words 0 and 0xFFFF count as not programmed and are replaced by a default that depends on the
// media type, which must be known by then. A failed read is turned into 0xFFFF to take the same
// path, so the caller gets both the error and a usable word.
mell_result mell_valid_led_default_brindo(mell_hw* hw, uint16_t* data) {
    MELL_DEBUGFUNC();
    const mell_result ret = NvmBrindoRead(hw, kNvmBrindoLedWord, data);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "NVM Read Error\n");
        *data = kNvmBrindoInvalid;
    }
    if (*data == 0 || *data == kNvmBrindoInvalid)
        *data = hw->phy.media_type == mell_media_type_internal_serdes ? kNvmBrindoLedSerdes : MELL_LED_DEFAULT;
    return ret;
}

// ---- checksums per LAN section ----

mell_result mell_validate_nvm_checksum_with_offset(mell_hw* hw, uint16_t first) {
    MELL_DEBUGFUNC();
    // All 64 words, the checksum word included, must add up to MELL_NVM_SUM modulo 65536. The
    // casts drop the carry, so 0xFFFF plus 2 continues as 1.
    uint16_t sum = 0;
    for (uint16_t i = 0; i < kNvmBrindoSectionWords; ++i) {
        uint16_t word = 0;
        const mell_result ret = NvmBrindoRead(hw, first + i, &word);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "NVM Read Error\n");
            return ret;
        }
        sum = static_cast<uint16_t>(sum + word);
    }
    if (sum != MELL_NVM_SUM) {
        mell_debug(__func__, "NVM Checksum Invalid\n");
        return MELL_ERR_NVM;
    }
    return MELL_SUCCESS;
}

// Adds up the first 63 words and writes what is missing to the last one, so that the section
// passes the validation above. For the section at 0x80 it reads 0x80 to 0xBE and writes 0xBF. A
// failed read stops it before anything is written.
mell_result mell_update_nvm_checksum_with_offset(mell_hw* hw, uint16_t first) {
    MELL_DEBUGFUNC();
    uint16_t sum = 0;
    for (uint16_t i = 0; i < kNvmBrindoSectionWords - 1; ++i) {
        uint16_t word = 0;
        const mell_result ret = NvmBrindoRead(hw, first + i, &word);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "NVM Read Error while updating checksum.\n");
            return ret;
        }
        sum = static_cast<uint16_t>(sum + word);
    }
    const mell_result ret = NvmBrindoWrite(hw, first + kNvmBrindoSectionWords - 1, static_cast<uint16_t>(MELL_NVM_SUM - sum));
    if (ret != MELL_SUCCESS) mell_debug(__func__, "NVM Write Error while updating checksum.\n");
    return ret;
}

mell_result mell_validate_nvm_checksum_hespa(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t compat = 0;
    const mell_result ret = NvmBrindoRead(hw, kNvmBrindoCompatWord, &compat);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "NVM Read Error\n");
        return ret;
    }
    // Bit 15 of the compatibility word tells whether the other sections carry checksums of their
    // own. While it is clear only section 0 is checked.
    const uint16_t sections = (compat & kNvmBrindoCompatSections) != 0 ? kNvmBrindoSections : 1;
    return NvmBrindoEachSection(hw, sections, mell_validate_nvm_checksum_with_offset);
}

mell_result mell_update_nvm_checksum_hespa(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t compat = 0;
    mell_result ret = NvmBrindoRead(hw, kNvmBrindoCompatWord, &compat);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "NVM Read Error while updating checksum compatibility bit.\n");
        return ret;
    }
    // The bit goes in before the checksums are computed, because word 0x03 lies in section 0 and
    // changing it afterwards would spoil that section's sum. From then on validation covers all
    // four sections.
    if ((compat & kNvmBrindoCompatSections) == 0) {
        ret = NvmBrindoWrite(hw, kNvmBrindoCompatWord, static_cast<uint16_t>(compat | kNvmBrindoCompatSections));
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "NVM Write Error while updating checksum compatibility bit.\n");
            return ret;
        }
    }
    return NvmBrindoEachSection(hw, kNvmBrindoSections, mell_update_nvm_checksum_with_offset);
}

mell_result mell_validate_nvm_checksum_pondo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return NvmBrindoEachSection(hw, kNvmBrindoSections, mell_validate_nvm_checksum_with_offset);
}

mell_result mell_update_nvm_checksum_pondo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return NvmBrindoEachSection(hw, kNvmBrindoSections, mell_update_nvm_checksum_with_offset);
}

// ---- protected blocks ----

namespace {

// word, kind, is_pointer, offset, size, mask
constexpr mell_protected_block kNvmZaltuBlocks[] = {
    {0x0000, 0x1, 0, 0, 3, 0xFFFF, nullptr},    {0x0014, 0x8, 0, 0, 1, 0x0480, nullptr},
    {0x0024, 0x8, 0, 0, 1, 0x0480, nullptr},    {0x0030, 0x40, 0, 0, 7, 0xFFFF, nullptr},
    {0x0038, 0x40, 0, 0, 4, 0xFFFF, nullptr},   {0x0037, 0x2, 1, 0, 3, 0xFFFF, nullptr},
    {0x003D, 0x80, 1, 0, 0, 0xFFFF, nullptr},   {0x0014, 0x100, 0, 0, 1, 0x2000, nullptr},
    {0x0024, 0x100, 0, 0, 1, 0x2000, nullptr},  {0x000F, 0x100, 0, 0, 1, 0x0700, nullptr},
    {0x003C, 0x1000, 1, 0, 0, 0xFFFF, nullptr},
};
// Also used for Ploda. Some blocks repeat per section: words 0x24, 0xA4, 0xE4 and 0x124 are the
// four section starts plus 0x24. A mask other than 0xFFFF means that only those bits of the word
// belong to the block.
constexpr mell_protected_block kNvmHespaBlocks[] = {
    {0x0000, 0x1, 0, 0, 3, 0xFFFF, nullptr},   {0x0080, 0x1, 0, 0, 3, 0xFFFF, nullptr},
    {0x00C0, 0x1, 0, 0, 3, 0xFFFF, nullptr},   {0x0100, 0x1, 0, 0, 3, 0xFFFF, nullptr},
    {0x0024, 0x8, 0, 0, 1, 0x0480, nullptr},   {0x00A4, 0x8, 0, 0, 1, 0x0480, nullptr},
    {0x00E4, 0x8, 0, 0, 1, 0x0480, nullptr},   {0x0124, 0x8, 0, 0, 1, 0x0480, nullptr},
    {0x0030, 0x40, 0, 0, 7, 0xFFFF, nullptr},  {0x0038, 0x40, 0, 0, 4, 0xFFFF, nullptr},
    {0x0037, 0x2, 1, 0, 12, 0xFFFF, nullptr},  {0x003D, 0x80, 1, 0, 0, 0xFFFF, nullptr},
    {0x000F, 0x100, 0, 0, 1, 0x0720, nullptr}, {0x003C, 0x1000, 1, 0, 0, 0xFFFF, nullptr},
};
// The Hespa rows plus the 128-word block pointed to by word 0x2F, whose kind 0x2000 gets its own
// pointer and range handling in NvmPondoBlockStart.
constexpr mell_protected_block kNvmPondoBlocks[] = {
    {0x0000, 0x1, 0, 0, 3, 0xFFFF, nullptr},     {0x0080, 0x1, 0, 0, 3, 0xFFFF, nullptr},
    {0x00C0, 0x1, 0, 0, 3, 0xFFFF, nullptr},     {0x0100, 0x1, 0, 0, 3, 0xFFFF, nullptr},
    {0x002F, 0x2000, 1, 0, 128, 0xFFFF, nullptr}, {0x0024, 0x8, 0, 0, 1, 0x0480, nullptr},
    {0x00A4, 0x8, 0, 0, 1, 0x0480, nullptr},     {0x00E4, 0x8, 0, 0, 1, 0x0480, nullptr},
    {0x0124, 0x8, 0, 0, 1, 0x0480, nullptr},     {0x0030, 0x40, 0, 0, 7, 0xFFFF, nullptr},
    {0x0038, 0x40, 0, 0, 4, 0xFFFF, nullptr},    {0x0037, 0x2, 1, 0, 12, 0xFFFF, nullptr},
    {0x003D, 0x80, 1, 0, 0, 0xFFFF, nullptr},    {0x000F, 0x100, 0, 0, 1, 0x0720, nullptr},
    {0x003C, 0x1000, 1, 0, 0, 0xFFFF, nullptr},
};

// N comes from the table's type, so adding a row needs no count to be changed. The rows are handed
// over as a stack copy, which keeps the shared routine away from the constant tables.
template <size_t N>
mell_result NvmBrindoBlocksFrom(mell_hw* hw, const mell_protected_block (&table)[N], mell_protected_block* blocks,
                                uint16_t* count, uint32_t kind_mask, uint16_t* image, uint32_t image_words) {
    if (count == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    std::array<mell_protected_block, N> copy{};
    for (size_t i = 0; i < N; ++i) copy[i] = table[i];
    return mell_get_protected_blocks_from_table(hw, copy.data(), static_cast<uint16_t>(N), blocks, count, kind_mask,
                                                image, image_words);
}

// Where a Pondo block lies: its first word (0 with a negative answer on a failure).
mell_result NvmPondoBlockStart(mell_hw* hw, const mell_protected_block* block, const uint16_t* image,
                               uint32_t image_words, const char* invalid_format, uint32_t* start) {
    if (block->is_pointer == 0) {
        *start = block->word;
    } else {
        uint16_t pointer = 0;
        if (image != nullptr) {
            if (block->word >= image_words) return MELL_ERR_INVALID_ARGUMENT;
            pointer = image[block->word];
        } else {
            const mell_result ret = NvmBrindoRead(hw, block->word, &pointer);
            if (ret != MELL_SUCCESS) return ret;
        }
        // An unprogrammed pointer is refused before the masking below, which would turn 0xFFFF
        // into 0x7FFF and make it look valid.
        if (pointer == kNvmBrindoInvalid) {
            mell_debug("mell_read_protected_block_pondo", invalid_format, static_cast<int>(block->word));
            return MELL_ERR_NVM;
        }
        // Bit 15 is not part of the address for this kind: 0x8200 means word 0x200.
        if (block->kind == kNvmBrindoKindLargeBlock) pointer &= 0x7FFF;
        *start = uint32_t{pointer} + block->offset;
    }
    if (image == nullptr) return MELL_SUCCESS;
    // Added in 64 bits so that a large size cannot wrap round and pass the range checks.
    const uint64_t end = uint64_t{*start} + block->size;
    // For an image of 1024 words the end may be at most 896, so a 128-word block may start no
    // later than 768. The length test comes first to keep the unsigned subtraction from wrapping
    // on an image shorter than 128 words.
    if (block->is_pointer != 0 && block->kind == kNvmBrindoKindLargeBlock) {
        // The large block must leave its trailing 128 words inside the image.
        if (image_words < kNvmBrindoLargeBlockTail || end > image_words - kNvmBrindoLargeBlockTail) return MELL_ERR_NO_SPACE;
        return MELL_SUCCESS;
    }
    return end <= image_words ? MELL_SUCCESS : MELL_ERR_INVALID_ARGUMENT;
}

}  // namespace

mell_result mell_get_protected_blocks_zaltu(mell_hw* hw, mell_protected_block* blocks, uint16_t* count,
                                            uint32_t kind_mask, uint16_t* image, uint32_t image_words) {
    MELL_DEBUGFUNC();
    return NvmBrindoBlocksFrom(hw, kNvmZaltuBlocks, blocks, count, kind_mask, image, image_words);
}

mell_result mell_get_protected_blocks_hespa(mell_hw* hw, mell_protected_block* blocks, uint16_t* count,
                                            uint32_t kind_mask, uint16_t* image, uint32_t image_words) {
    MELL_DEBUGFUNC();
    return NvmBrindoBlocksFrom(hw, kNvmHespaBlocks, blocks, count, kind_mask, image, image_words);
}

mell_result mell_get_protected_blocks_pondo(mell_hw* hw, mell_protected_block* blocks, uint16_t* count,
                                            uint32_t kind_mask, uint16_t* image, uint32_t image_words) {
    MELL_DEBUGFUNC();
    return NvmBrindoBlocksFrom(hw, kNvmPondoBlocks, blocks, count, kind_mask, image, image_words);
}

// Copies whole words: the block's mask is not applied, so bits outside it arrive in the buffer
// too. Start and range are settled first, so an unprogrammed pointer fails even for a block of
// size 0.
mell_result mell_read_protected_block_pondo(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                            uint32_t image_words) {
    MELL_DEBUGFUNC();
    if (block == nullptr || block->buffer == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    uint32_t start = 0;
    const mell_result ret =
        NvmPondoBlockStart(hw, block, image, image_words, "Error. Pointer is invalid from address %d\n", &start);
    if (ret != MELL_SUCCESS) return ret;
    if (image == nullptr) {
        if (block->size == 0) return MELL_SUCCESS;
        if (hw->nvm.ops.read == nullptr) return MELL_ERR_NVM;
        return hw->nvm.ops.read(hw, static_cast<uint16_t>(start), static_cast<uint16_t>(block->size), block->buffer);
    }
    for (uint32_t i = 0; i < block->size; ++i) block->buffer[i] = image[start + i];
    return MELL_SUCCESS;
}

// Reads, merges and stores word by word, so a failure part way leaves the earlier words changed.
// Checksums are not adjusted here; after writing device words that a section covers, the caller
// must run the checksum update.
mell_result mell_write_protected_block_pondo(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                             uint32_t image_words) {
    MELL_DEBUGFUNC();
    if (block == nullptr || block->buffer == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    uint32_t start = 0;
    mell_result ret = NvmPondoBlockStart(hw, block, image, image_words, "Error. Cannot merge record %d\n", &start);
    if (ret != MELL_SUCCESS) return ret;
    const uint32_t mask = block->mask & 0xFFFF;
    for (uint32_t i = 0; i < block->size; ++i) {
        uint16_t current = 0;
        ret = NvmBrindoRead(hw, start + i, &current);
        if (ret != MELL_SUCCESS) return ret;
        // Bits under the mask come from the buffer, the others from the device. With mask 0x0720,
        // a current 0xFFFF and a buffer word of 0x0100 give 0xF8DF | 0x0100 = 0xF9DF.
        const auto merged = static_cast<uint16_t>((current & ~mask) | (block->buffer[i] & mask));
        if (image != nullptr) {
            image[start + i] = merged;
            continue;
        }
        ret = NvmBrindoWrite(hw, start + i, merged);
        if (ret != MELL_SUCCESS) return ret;
    }
    return MELL_SUCCESS;
}

// ---- thermal sensor ----

namespace {

// Both arrays are indexed by the two-bit index from a sensor's NVM word, so four entries cover
// every value and no range check is needed. Entries at the same position belong together, so keep
// the arrays in step.
constexpr std::array<uint8_t, 4> mell_emc_temp_data = {0x00, 0x01, 0x23, 0x2A};
constexpr std::array<uint8_t, 4> mell_emc_therm_limit = {0x20, 0x19, 0x1A, 0x30};

bool NvmBrindoHasSensor(const mell_hw* hw) { return hw->mac.type == mell_pondo && hw->bus.func == 0; }

// The external sensor block: its pointer and configuration word; false when there is none.
mell_result NvmBrindoEtsBlock(mell_hw* hw, uint16_t* pointer, uint16_t* config, bool* present) {
    *present = false;
    mell_result ret = NvmBrindoRead(hw, kNvmBrindoEtsPointer, pointer);
    if (ret != MELL_SUCCESS) return ret;
    // Neither value counts as an address, so the answer is success with present false and config
    // untouched. Callers must look at present as well as the result.
    if (*pointer == 0 || *pointer == kNvmBrindoInvalid) return MELL_SUCCESS;
    ret = NvmBrindoRead(hw, *pointer, config);
    if (ret != MELL_SUCCESS) return ret;
    *present = true;
    return MELL_SUCCESS;
}

}  // namespace

mell_result mell_get_thermal_sensor_data_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!NvmBrindoHasSensor(hw)) return MELL_NOT_IMPLEMENTED;
    mell_thermal_sensor* sensors = hw->mac.thermal_sensor;
    // Slot 0 is read from a MAC register, before the NVM is consulted, so it is current even when
    // there is no external block or a later step fails.
    sensors[0].temperature = static_cast<uint8_t>(mell_read_reg(hw, MELL_THERMAL_TEMP) & 0xFF);
    uint16_t pointer = 0;
    uint16_t config = 0;
    bool present = false;
    mell_result ret = NvmBrindoEtsBlock(hw, &pointer, &config, &present);
    if (ret != MELL_SUCCESS || !present) return ret;
    if (((config >> 3) & 0x7) != 0) return MELL_NOT_IMPLEMENTED;
    uint32_t count = config & 0x7;
    // The three-bit field can say up to 7, and the loop indexes the sensor array up to it.
    if (count > MELL_THERMAL_SENSORS) count = MELL_THERMAL_SENSORS;
    for (uint32_t i = 1; i < count; ++i) {
        uint16_t word = 0;
        ret = NvmBrindoRead(hw, pointer + i, &word);
        if (ret != MELL_SUCCESS) return ret;
        const uint32_t index = (word >> 8) & 0x3;
        const uint32_t location = (word >> 10) & 0xF;
        // Location 0 marks an entry not in use; like a missing read operation, it leaves the old
        // temperature in place.
        if (location == 0 || hw->phy.ops.read_i2c_byte == nullptr) continue;
        static_cast<void>(hw->phy.ops.read_i2c_byte(hw, mell_emc_temp_data[index], MELL_EMC_ADDRESS,
                                                    &sensors[i].temperature));
    }
    return MELL_SUCCESS;
}

mell_result mell_init_thermal_sensor_thresh_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!NvmBrindoHasSensor(hw)) return MELL_NOT_IMPLEMENTED;
    mell_thermal_sensor* sensors = hw->mac.thermal_sensor;
    // Cleared first, so slots without a usable NVM entry end up with location 0 and no thresholds
    // from an earlier run.
    for (uint32_t i = 0; i < MELL_THERMAL_SENSORS; ++i) sensors[i] = {};
    sensors[0].location = 1;
    sensors[0].caution_threshold = static_cast<uint8_t>(mell_read_reg(hw, MELL_THERMAL_HIGH) & 0xFF);
    sensors[0].max_threshold = static_cast<uint8_t>(mell_read_reg(hw, MELL_THERMAL_LOW) & 0xFF);
    uint16_t pointer = 0;
    uint16_t config = 0;
    bool present = false;
    mell_result ret = NvmBrindoEtsBlock(hw, &pointer, &config, &present);
    if (ret != MELL_SUCCESS || !present) return ret;
    if (((config >> 3) & 0x7) != 0) return MELL_NOT_IMPLEMENTED;
    const uint32_t count = config & 0x7;
    // A config of 0x0143 gives count 3, zero in bits 3 to 5, and delta 5.
    const auto delta = static_cast<uint8_t>((config >> 6) & 0x1F);
    for (uint32_t i = 1; i <= count; ++i) {
        uint16_t word = 0;
        ret = NvmBrindoRead(hw, pointer + i, &word);
        if (ret != MELL_SUCCESS) return ret;
        // Word 0x0A64 splits into limit 100, index 2 and location 2; with a delta of 5 its
        // max_threshold becomes 95.
        const auto high = static_cast<uint8_t>(word & 0xFF);
        const uint32_t index = (word >> 8) & 0x3;
        const auto location = static_cast<uint8_t>((word >> 10) & 0xF);
        if (hw->phy.ops.write_i2c_byte != nullptr)
            static_cast<void>(hw->phy.ops.write_i2c_byte(hw, mell_emc_therm_limit[index], MELL_EMC_ADDRESS, high));
        // count may be as high as 7 here, so this test keeps the index inside the sensor array.
        if (i < MELL_THERMAL_SENSORS && location != 0) {
            sensors[i].location = location;
            sensors[i].caution_threshold = high;
            sensors[i].max_threshold = static_cast<uint8_t>(high - delta);
        }
    }
    return MELL_SUCCESS;
}

// ---- bit-banged I2C ----

namespace {

constexpr uint32_t kI2cBbEnable = 0x100;
constexpr uint32_t kI2cClkOut = 0x200;
constexpr uint32_t kI2cDataOut = 0x400;
// The two disable bits work inversely: when set, the pin is released and the pull-up or the device
// decides the level, which the In bits report.
constexpr uint32_t kI2cDataOutDisable = 0x800;
constexpr uint32_t kI2cDataIn = 0x1000;
constexpr uint32_t kI2cClkOutDisable = 0x2000;
constexpr uint32_t kI2cClkIn = 0x4000;
constexpr uint32_t kI2cClockStretchPolls = 10;
constexpr uint32_t kI2cReadAttempts = 9;

// The flush pushes the posted register write out to the device, so that the delays after it count
// from the real edge on the line.
void I2cBrindoWrite(mell_hw* hw, uint32_t value) {
    mell_write_reg(hw, MELL_I2CPARAMS, value);
    mell_write_flush(hw);
}

}  // namespace

// Enables software control and leaves both lines released, the idle state of the bus. The
// transfers below do not do this themselves, so it has to run before the first one.
void mell_set_i2c_bb(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) | MELL_CTRL_EXT_I2C_ENA);
    mell_write_flush(hw);
    I2cBrindoWrite(hw, mell_read_reg(hw, MELL_I2CPARAMS) | kI2cBbEnable | kI2cDataOutDisable | kI2cClkOutDisable);
}

mell_result mell_set_i2c_data(mell_hw* hw, uint32_t* i2cctl, bool data) {
    MELL_DEBUGFUNC();
    *i2cctl = data ? (*i2cctl | kI2cDataOut) : (*i2cctl & ~kI2cDataOut);
    *i2cctl = (*i2cctl & ~kI2cDataOutDisable) | kI2cClkOutDisable;
    I2cBrindoWrite(hw, *i2cctl);
    mell_usec_delay(3);
    *i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    // Reading the line back shows whether something else holds it: sending a 1 while a device
    // pulls the line low gives MELL_ERR_I2C. Since i2cctl was just reread, the next clock step
    // works on the current register value.
    if (mell_get_i2c_data(i2cctl) != data) {
        mell_debug(__func__, "Error - I2C data was not set to %X.\n", data ? 1u : 0u);
        return MELL_ERR_I2C;
    }
    return MELL_SUCCESS;
}

bool mell_get_i2c_data(uint32_t* i2cctl) { return (*i2cctl & kI2cDataIn) != 0; }

void mell_raise_i2c_clk(mell_hw* hw, uint32_t* i2cctl) {
    *i2cctl = (*i2cctl & ~kI2cClkOutDisable) | kI2cClkOut;
    I2cBrindoWrite(hw, *i2cctl);
    mell_usec_delay(1);
}

void mell_lower_i2c_clk(mell_hw* hw, uint32_t* i2cctl) {
    *i2cctl &= ~(kI2cClkOut | kI2cClkOutDisable);
    I2cBrindoWrite(hw, *i2cctl);
    mell_usec_delay(1);
}

// A start is data falling while the clock is high. Data is set high first so that this also works
// as a repeated start in the middle of a transfer. It ends with the clock low, when the next data
// bit may change.
void mell_i2c_start(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    static_cast<void>(mell_set_i2c_data(hw, &i2cctl, true));
    mell_raise_i2c_clk(hw, &i2cctl);
    mell_usec_delay(5);
    static_cast<void>(mell_set_i2c_data(hw, &i2cctl, false));
    mell_usec_delay(4);
    mell_lower_i2c_clk(hw, &i2cctl);
    mell_usec_delay(5);
}

// Data must be pulled low first, so that its rise with the clock high forms the stop.
void mell_i2c_stop(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    static_cast<void>(mell_set_i2c_data(hw, &i2cctl, false));
    mell_raise_i2c_clk(hw, &i2cctl);
    mell_usec_delay(4);
    static_cast<void>(mell_set_i2c_data(hw, &i2cctl, true));
    mell_usec_delay(5);
}

// Data is set before the clock rises and held until it has fallen, because a change in between
// would be seen as a start or stop. When the line does not follow, no clock pulse is given.
mell_result mell_clock_out_i2c_bit(mell_hw* hw, bool data) {
    uint32_t i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    const mell_result ret = mell_set_i2c_data(hw, &i2cctl, data);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "I2C data was not set to %X\n", data ? 1u : 0u);
        return ret;
    }
    mell_raise_i2c_clk(hw, &i2cctl);
    mell_usec_delay(4);
    mell_lower_i2c_clk(hw, &i2cctl);
    mell_usec_delay(5);
    return MELL_SUCCESS;
}

void mell_clock_in_i2c_bit(mell_hw* hw, bool* data) {
    uint32_t i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    mell_raise_i2c_clk(hw, &i2cctl);
    mell_usec_delay(4);
    // Read again now that the clock is high, as the device's bit is valid only then. The data line
    // must already be released, which mell_clock_out_i2c_byte does at its end.
    i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    *data = mell_get_i2c_data(&i2cctl);
    mell_lower_i2c_clk(hw, &i2cctl);
    mell_usec_delay(5);
}

mell_result mell_clock_out_i2c_byte(mell_hw* hw, uint8_t data) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    // Most significant bit first: 0xF8 goes out as five ones and three zeros. The first bit that
    // fails ends the loop, but the data line is still released below.
    for (int bit = 7; bit >= 0 && ret == MELL_SUCCESS; --bit) ret = mell_clock_out_i2c_bit(hw, ((data >> bit) & 1) != 0);
    // Let go of the data line for the acknowledge.
    I2cBrindoWrite(hw, mell_read_reg(hw, MELL_I2CPARAMS) | kI2cDataOutDisable);
    return ret;
}

void mell_clock_in_i2c_byte(mell_hw* hw, uint8_t* data) {
    MELL_DEBUGFUNC();
    *data = 0;
    // Bits arrive most significant first; 1, 0, 1 followed by five zeros makes 0xA0. No error is
    // reported: a released line that no device drives reads as 0xFF.
    for (int bit = 7; bit >= 0; --bit) {
        bool b = false;
        mell_clock_in_i2c_bit(hw, &b);
        *data = static_cast<uint8_t>(*data | (b ? 1 << bit : 0));
    }
}

// Gives the ninth clock pulse, during which the device pulls data low to accept the byte. The
// sender must have let go of the line before this.
mell_result mell_get_i2c_ack(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    mell_raise_i2c_clk(hw, &i2cctl);
    mell_usec_delay(4);
    // The device may stretch the clock.
    bool clock = false;
    // Up to ten looks 1 us apart. The data bit is judged from the same register value in which the
    // clock was first seen high, so it is not sampled too early.
    for (uint32_t i = 0; i < kI2cClockStretchPolls && !clock; ++i) {
        i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
        clock = (i2cctl & kI2cClkIn) != 0;
        if (!clock) mell_usec_delay(1);
    }
    if (!clock) return MELL_ERR_I2C;
    mell_result ret = MELL_SUCCESS;
    if (mell_get_i2c_data(&i2cctl)) {
        mell_debug(__func__, "I2C ack was not received.\n");
        ret = MELL_ERR_I2C;
    }
    mell_lower_i2c_clk(hw, &i2cctl);
    mell_usec_delay(5);
    return ret;
}

// A device interrupted while sending may hold data low. Nine clocks let it finish eight bits and
// the acknowledge slot, then the start and stop return the bus to idle.
void mell_i2c_bus_clear(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_i2c_start(hw);
    uint32_t i2cctl = mell_read_reg(hw, MELL_I2CPARAMS);
    static_cast<void>(mell_set_i2c_data(hw, &i2cctl, true));
    for (int i = 0; i < 9; ++i) {
        mell_raise_i2c_clk(hw, &i2cctl);
        mell_usec_delay(4);
        mell_lower_i2c_clk(hw, &i2cctl);
        mell_usec_delay(5);
    }
    mell_i2c_start(hw);
    mell_i2c_stop(hw);
}

namespace {

mell_result I2cBrindoAcquire(mell_hw* hw) {
    if (hw->mac.ops.acquire_swfw_sync == nullptr) return MELL_ERR_SWFW_SYNC;
    return hw->mac.ops.acquire_swfw_sync(hw, MELL_SWFW_PHY0);
}

void I2cBrindoRelease(mell_hw* hw) {
    if (hw->mac.ops.release_swfw_sync != nullptr) hw->mac.ops.release_swfw_sync(hw, MELL_SWFW_PHY0);
}

// One read transfer: the byte offset written, then one byte read without acknowledge.
mell_result I2cBrindoReadOnce(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data) {
    // A failure on the way returns without a stop; the bus clear in the caller deals with the
    // unfinished transfer.
    mell_i2c_start(hw);
    mell_result ret = mell_clock_out_i2c_byte(hw, dev_addr);
    if (ret == MELL_SUCCESS) ret = mell_get_i2c_ack(hw);
    if (ret == MELL_SUCCESS) ret = mell_clock_out_i2c_byte(hw, byte_offset);
    if (ret == MELL_SUCCESS) ret = mell_get_i2c_ack(hw);
    if (ret != MELL_SUCCESS) return ret;
    // A repeated start without a stop keeps the bus and the chosen offset while the direction
    // turns to read.
    mell_i2c_start(hw);
    ret = mell_clock_out_i2c_byte(hw, static_cast<uint8_t>(dev_addr | 1));
    if (ret == MELL_SUCCESS) ret = mell_get_i2c_ack(hw);
    if (ret != MELL_SUCCESS) return ret;
    mell_clock_in_i2c_byte(hw, data);
    // A 1 in the acknowledge slot tells the device that no more bytes are wanted, so that it lets
    // go of data and the stop can be formed.
    ret = mell_clock_out_i2c_bit(hw, true);
    if (ret != MELL_SUCCESS) return ret;
    mell_i2c_stop(hw);
    return MELL_SUCCESS;
}

}  // namespace

mell_result mell_read_i2c_byte_generic(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    // Each attempt claims and releases the resource anew, so others can get in between. Nine
    // failed attempts cost at least 900 ms of sleeping; a failed claim is not retried.
    for (uint32_t attempt = 0; attempt < kI2cReadAttempts; ++attempt) {
        if (attempt != 0) mell_debug(__func__, "I2C byte read error - Retrying.\n");
        if (I2cBrindoAcquire(hw) != MELL_SUCCESS) return -MELL_ERR_SWFW_SYNC;
        ret = I2cBrindoReadOnce(hw, byte_offset, dev_addr, data);
        I2cBrindoRelease(hw);
        if (ret == MELL_SUCCESS) return MELL_SUCCESS;
        mell_msec_delay(100);
        mell_i2c_bus_clear(hw);
    }
    mell_debug(__func__, "I2C byte read error.\n");
    return ret;
}

// Address, offset and value go out in turn, and each must be acknowledged before the next is sent.
// There is one attempt only.
mell_result mell_write_i2c_byte_generic(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data) {
    MELL_DEBUGFUNC();
    if (I2cBrindoAcquire(hw) != MELL_SUCCESS) return -MELL_ERR_SWFW_SYNC;
    mell_i2c_start(hw);
    mell_result ret = mell_clock_out_i2c_byte(hw, dev_addr);
    if (ret == MELL_SUCCESS) ret = mell_get_i2c_ack(hw);
    if (ret == MELL_SUCCESS) ret = mell_clock_out_i2c_byte(hw, byte_offset);
    if (ret == MELL_SUCCESS) ret = mell_get_i2c_ack(hw);
    if (ret == MELL_SUCCESS) ret = mell_clock_out_i2c_byte(hw, data);
    if (ret == MELL_SUCCESS) ret = mell_get_i2c_ack(hw);
    if (ret == MELL_SUCCESS) {
        mell_i2c_stop(hw);
    } else {
        // After a failure the bus is cleared while the resource is still held, so that the next
        // owner does not meet a half-finished transfer.
        mell_i2c_bus_clear(hw);
        mell_debug(__func__, "I2C byte write error.\n");
    }
    I2cBrindoRelease(hw);
    return ret;
}
