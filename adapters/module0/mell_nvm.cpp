// The gigabit shared code's generic NVM access.
#include "mell_nvm.h"

#include "mell_brindo.h"

#include "mell_api.h"
#include "mell_osdep.h"

namespace {

// Offset of the register that carries the request and grant bits as well as the serial clock, data
// and chip select pins. The bit-banged code below works through it, while the EERD path leaves it
// alone.
constexpr uint32_t kNvmEecd = 0x00010;
// With the delay below this bounds the wait for the grant: 999 polls of 5 us, about 5 ms before
// the request is withdrawn.
constexpr uint32_t kNvmGrantPolls = 999;
constexpr uint32_t kNvmGrantDelayUs = 5;
// Limit for one EERD or EEWR operation: 100000 polls of 5 us, about half a second for a single
// word when the done bit stays clear.
constexpr uint32_t kNvmRwPolls = 100000;
constexpr uint32_t kNvmRwDelayUs = 5;
// Bound on the SPI busy wait: 5000 rounds with 5 us between them, so at least 25 ms, plus the time
// to clock out the command and clock in the status in each round.
constexpr uint32_t kNvmSpiStatusTries = 5000;
constexpr uint32_t kNvmSpiStatusDelayUs = 5;
// Bound on the wait for one Microwire word to be programmed: 200 polls of 50 us, about 10 ms.
constexpr uint32_t kNvmMicrowireReadyPolls = 200;
constexpr uint32_t kNvmMicrowireReadyDelayUs = 50;

// SPI commands, sent with the part's opcode_bits width. The write enable has to be a command of
// its own, ended by a chip select toggle, before a write is accepted.
constexpr uint16_t kNvmSpiRead = 0x03;
constexpr uint16_t kNvmSpiWrite = 0x02;
constexpr uint16_t kNvmSpiWriteEnable = 0x06;
constexpr uint16_t kNvmSpiReadStatus = 0x05;
constexpr uint16_t kNvmSpiA8 = 0x08;  // ninth address bit in the opcode of 8-address-bit parts
constexpr uint16_t kNvmSpiStatusBusy = 0x01;
// Microwire commands begin with a start bit of 1, which is part of the value: read is binary 110
// and write is 101. The enable (10011) and disable (10000) commands are two bits longer, because
// their last two bits take the place of the top two address bits.
constexpr uint16_t kNvmMicrowireRead = 0x6;
constexpr uint16_t kNvmMicrowireWrite = 0x5;
constexpr uint16_t kNvmMicrowireEnable = 0x13;
constexpr uint16_t kNvmMicrowireDisable = 0x10;

// The checksum word itself belongs to the validated range, hence the + 1: words 0 to
// MELL_NVM_CHECKSUM_REG inclusive are summed.
constexpr uint32_t kNvmChecksumWords = MELL_NVM_CHECKSUM_REG + 1;
// What an erased word reads as. The code treats it as "not set" when it turns up as a pointer or a
// block length.
constexpr uint16_t kNvmInvalidWord = 0xFFFF;

// The flush pushes the posted write out to the device before the delay starts. Without it the
// delay could run out before the pin has changed, and the part would see pulses shorter than
// delay_usec.
void NvmWriteEecd(mell_hw* hw, uint32_t eecd) {
    mell_write_reg(hw, kNvmEecd, eecd);
    mell_write_flush(hw);
    mell_usec_delay(hw->nvm.delay_usec);
}

// Shared range check of the word routines. Comparing `words` with size - offset, after offset is
// known to be below size, avoids a 16-bit sum that could wrap. With 64 words, offset 60 and 4
// words pass, while 5 words are refused. A request for zero words is refused as well.
bool NvmOutOfBounds(mell_hw* hw, const char* function, uint16_t offset, uint16_t words) {
    const uint16_t size = hw->nvm.word_size;
    if (offset >= size || words == 0 || words > size - offset) {
        mell_debug(function, "nvm parameter(s) out of bounds\n");
        return true;
    }
    return false;
}

// One word through the read slot. Offsets past the 16-bit word range answer -1: a pointer found in
// the NVM is never followed round to its start.
mell_result NvmReadWord(mell_hw* hw, uint32_t offset, uint16_t* data) {
    // The test has to come before the narrowing cast below: an offset of 0x10005 would otherwise
    // turn into word 5. Callers therefore compute pointer plus index in 32 bits and leave the
    // refusal to this line.
    if (offset > 0xFFFF) return MELL_ERR_NVM;
    if (hw->nvm.ops.read == nullptr) return MELL_ERR_CONFIG;
    return hw->nvm.ops.read(hw, static_cast<uint16_t>(offset), 1, data);
}

mell_result NvmWriteWords(mell_hw* hw, uint32_t offset, uint32_t words, uint16_t* data) {
    // Offset and count are both tested before the casts, since a count of 0x10001 would shrink to
    // 1 and report success for a write that was barely started. Whether the range fits the part is
    // left to the routine in the slot.
    if (offset > 0xFFFF || words > 0xFFFF) return MELL_ERR_NVM;
    if (hw->nvm.ops.write == nullptr) return MELL_ERR_CONFIG;
    return hw->nvm.ops.write(hw, static_cast<uint16_t>(offset), static_cast<uint16_t>(words), data);
}

// Same limits as the write helper. An empty slot gives a configuration error instead of a call
// through a null pointer.
mell_result NvmReadWords(mell_hw* hw, uint32_t offset, uint32_t words, uint16_t* data) {
    if (offset > 0xFFFF || words > 0xFFFF) return MELL_ERR_NVM;
    if (hw->nvm.ops.read == nullptr) return MELL_ERR_CONFIG;
    return hw->nvm.ops.read(hw, static_cast<uint16_t>(offset), static_cast<uint16_t>(words), data);
}

// The SPI part delivers the low byte of a word first, while the shift routines build words from
// the high bit down, so 0x3412 on the wire becomes 0x1234. The swap is its own inverse and serves
// reads and writes alike.
uint16_t NvmSwapBytes(uint16_t word) { return static_cast<uint16_t>(word >> 8 | word << 8); }

char NvmHexDigit(uint32_t nibble) {
    // Masking here lets callers pass a word that is merely shifted: 0x1234 >> 8 is 0x12, and the
    // digit returned is '2'.
    nibble &= 0xF;
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

// Adds words 0 .. count-1 read one by one; a failed read is logged with the caller's message.
mell_result NvmSumWords(mell_hw* hw, uint32_t count, const char* function, const char* message, uint16_t* sum) {
    // The sum builds on what the caller put in *sum, so it must start at zero, and it wraps at 16
    // bits as the checksum arithmetic expects. Words are read singly, so on a bit-banged part each
    // one goes through its own acquire and release.
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t word = 0;
        const mell_result ret = NvmReadWord(hw, i, &word);
        if (ret != MELL_SUCCESS) {
            mell_debug(function, "%s", message);
            return ret;
        }
        *sum = static_cast<uint16_t>(*sum + word);
    }
    return MELL_SUCCESS;
}

// Words 8 and 9 of the NVM, one at a time; a failed read logs "NVM Read Error".
mell_result NvmPbaWordsLogged(mell_hw* hw, const char* function, uint16_t* word8, uint16_t* word9) {
    mell_result ret = NvmReadWord(hw, MELL_NVM_PBA_WORD8, word8);
    // Word 9 is read only after word 8 succeeded, and one message covers both. The callers set
    // both outputs to zero beforehand.
    if (ret == MELL_SUCCESS) ret = NvmReadWord(hw, MELL_NVM_PBA_WORD9, word9);
    if (ret != MELL_SUCCESS) mell_debug(function, "NVM Read Error\n");
    return ret;
}

// The length word of the PBA block at the pointer: a failed read logs "NVM Read Error", a length of
// 0 or 0xFFFF answers -18.
mell_result NvmPbaLength(mell_hw* hw, const char* function, uint16_t pointer, uint16_t* length) {
    const mell_result ret = NvmReadWord(hw, pointer, length);
    if (ret != MELL_SUCCESS) {
        mell_debug(function, "NVM Read Error\n");
        return ret;
    }
    // Zero and 0xFFFF are refused here so that callers can compute length * 2 - 1 without wrapping
    // below zero and do not take an erased block for a long one.
    if (*length == 0 || *length == kNvmInvalidWord) {
        mell_debug(function, "NVM PBA number section invalid length\n");
        return MELL_ERR_NVM_PBA_SECTION;
    }
    return MELL_SUCCESS;
}

// Words 8 and 9, from the image (at least 10 words, else -4) or the NVM.
mell_result NvmPbaWords(mell_hw* hw, const uint16_t* image, uint32_t image_words, uint16_t* word8, uint16_t* word9) {
    if (image != nullptr) {
        // WORD9 is the higher of the two indexes, so testing it alone covers both.
        if (image_words <= MELL_NVM_PBA_WORD9) return MELL_ERR_PARAM;
        *word8 = image[MELL_NVM_PBA_WORD8];
        *word9 = image[MELL_NVM_PBA_WORD9];
        return MELL_SUCCESS;
    }
    // Both words come from a single two-word request here, unlike the logged variant above. The
    // outputs are assigned even when the read fails, so callers must look at the result before
    // using them.
    uint16_t words[2] = {0, 0};
    const mell_result ret = NvmReadWords(hw, MELL_NVM_PBA_WORD8, 2, words);
    *word8 = words[0];
    *word9 = words[1];
    return ret;
}

// A protected block's pointer word, from the image (an index past it: -16) or the NVM.
mell_result NvmBlockPointer(mell_hw* hw, const mell_protected_block* block, const uint16_t* image,
                            uint32_t image_words, uint16_t* pointer) {
    const uint32_t word = block->word & 0xFFFF;
    if (image != nullptr) {
        // The index is cut to 16 bits first, so higher bits in the descriptor's word do not take
        // part in the lookup.
        if (word >= image_words) return MELL_ERR_INVALID_ARGUMENT;
        *pointer = image[word];
        return MELL_SUCCESS;
    }
    return NvmReadWord(hw, word, pointer);
}

// Where a block starts: `word`, or for a pointer block the pointer (given in *pointer) plus `offset`.
mell_result NvmBlockStart(mell_hw* hw, const mell_protected_block* block, const uint16_t* image, uint32_t image_words,
                          uint32_t* start, uint16_t* pointer) {
    *start = block->word & 0xFFFF;
    // For a direct block *pointer is left untouched, which is why callers initialise it to 0 and
    // test is_pointer before giving it a meaning.
    if (block->is_pointer == 0) return MELL_SUCCESS;
    const mell_result ret = NvmBlockPointer(hw, block, image, image_words, pointer);
    // The sum is formed in 32 bits, so a pointer of 0xFFF0 with an offset of 0x20 gives 0x10010,
    // which the word helpers refuse, instead of wrapping round to word 0x10.
    if (ret == MELL_SUCCESS) *start = uint32_t{*pointer} + block->offset;
    return ret;
}

// Every descriptor must carry a buffer before any is touched.
mell_result NvmCheckBlocks(const mell_protected_block* blocks, uint16_t count) {
    if (blocks == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    for (uint16_t i = 0; i < count; ++i)
        if (blocks[i].buffer == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    return MELL_SUCCESS;
}

}  // namespace

// ---- the filler and its null operations ----

void mell_init_nvm_ops_generic(mell_hw* hw) {
    mell_nvm_operations& nvm = hw->nvm.ops;
    // Clearing the table first leaves the slots not named below as null pointers, not leftovers.
    // The read and write defaults are stand-alone no-ops, while the three protected-block slots
    // get working generic code that in turn goes through read and write. Family code has to
    // install its own functions after this call, or its settings are lost.
    nvm = {};
    nvm.init_nvm_params = mell_null_ops_generic;
    nvm.acquire = mell_null_ops_generic;
    nvm.read = mell_null_read_nvm;
    nvm.release = mell_null_nvm_generic;
    nvm.reload = mell_reload_nvm_generic;
    nvm.update_checksum = mell_null_ops_generic;
    nvm.valid_led_default = mell_null_led_default;
    nvm.validate_checksum = mell_null_ops_generic;
    nvm.write = mell_null_write_nvm;
    nvm.get_protected_block_size = mell_get_protected_block_size_generic;
    nvm.read_protected_blocks = mell_read_protected_blocks_generic;
    nvm.write_protected_blocks = mell_write_protected_blocks_generic;
}

// Reports success without touching `data`, so the caller sees whatever its buffer held before.
// Callers in this code start their word at 0 for that reason among others.
mell_result mell_null_read_nvm(mell_hw* /*hw*/, uint16_t /*offset*/, uint16_t /*words*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_write_nvm(mell_hw* /*hw*/, uint16_t /*offset*/, uint16_t /*words*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_led_default(mell_hw* /*hw*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

void mell_null_nvm_generic(mell_hw* /*hw*/) { MELL_DEBUGFUNC(); }

// Sets the EEPROM reset bit in the extended control register by read-modify-write, so the other
// bits of that register survive. It returns after the flush without waiting for the reload to
// finish.
void mell_reload_nvm_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_usec_delay(10);
    mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) | MELL_CTRL_EXT_EE_RST);
    mell_write_flush(hw);
}

// ---- ownership and the serial pins ----

mell_result mell_acquire_nvm_generic(mell_hw* hw) {
    uint32_t eecd = mell_read_reg(hw, kNvmEecd);
    MELL_DEBUGFUNC();
    // Software asks for the EEPROM by raising the request bit and may drive the pins once the
    // hardware answers with the grant bit. The first check happens right after the request, so an
    // idle EEPROM costs no delay.
    mell_write_reg(hw, kNvmEecd, eecd | MELL_EECD_REQ);
    eecd = mell_read_reg(hw, kNvmEecd);
    for (uint32_t i = 0; (eecd & MELL_EECD_GNT) == 0 && i < kNvmGrantPolls; ++i) {
        mell_usec_delay(kNvmGrantDelayUs);
        eecd = mell_read_reg(hw, kNvmEecd);
    }
    if ((eecd & MELL_EECD_GNT) != 0) return MELL_SUCCESS;
    // On a timeout the request is withdrawn. A request left standing could be granted later, with
    // no one around to release it.
    mell_write_reg(hw, kNvmEecd, eecd & ~MELL_EECD_REQ);
    mell_debug(__func__, "Could not acquire NVM grant\n");
    return MELL_ERR_NVM;
}

void mell_release_nvm_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The part is deselected while the grant is still held. Dropping the request first would mean
    // moving the pins after ownership had been given up.
    mell_stop_nvm(hw);
    mell_write_reg(hw, kNvmEecd, mell_read_reg(hw, kNvmEecd) & ~MELL_EECD_REQ);
}

// Raises the clock in the caller's copy of the register as well as in the hardware. The bit loops
// keep using that copy, so it has to follow the real pin state or the next write would move the
// clock unintentionally.
void mell_eec_clock_high(mell_hw* hw, uint32_t* eecd) {
    *eecd |= MELL_EECD_SK;
    NvmWriteEecd(hw, *eecd);
}

void mell_eec_clock_low(mell_hw* hw, uint32_t* eecd) {
    *eecd &= ~MELL_EECD_SK;
    NvmWriteEecd(hw, *eecd);
}

// Clocks out the low `count` bits of `data`, highest first. Each data bit is put on the pin and
// given time to settle before the clock rises. Sending 0x6 with a count of 3 puts out 1, 1, 0.
// Higher bits of `data` are dropped, which the SPI address relies on.
void mell_shift_out_eec_bits(mell_hw* hw, uint16_t data, uint16_t count) {
    MELL_DEBUGFUNC();
    uint32_t eecd = mell_read_reg(hw, kNvmEecd);
    if (hw->nvm.type == mell_nvm_eeprom_spi) {
        eecd |= MELL_EECD_DO;
    } else if (hw->nvm.type == mell_nvm_eeprom_microwire) {
        eecd &= ~MELL_EECD_DO;
    }
    // A count of 0 gives an empty mask and sends nothing; this also avoids a shift by -1. The
    // Microwire write uses it when the part has no trailing address bits.
    for (uint32_t mask = count == 0 ? 0 : 1u << (count - 1); mask != 0; mask >>= 1) {
        eecd = (data & mask) != 0 ? eecd | MELL_EECD_DI : eecd & ~MELL_EECD_DI;
        NvmWriteEecd(hw, eecd);
        mell_eec_clock_high(hw, &eecd);
        mell_eec_clock_low(hw, &eecd);
    }
    // Leaves the data line low, so that it does not keep the value of the last bit while the part
    // answers.
    eecd &= ~MELL_EECD_DI;
    mell_write_reg(hw, kNvmEecd, eecd);
}

// Reads `count` bits, highest first, into a 16-bit result; with more than 16 the earliest bits
// would be shifted out. The part must already have received its command and address, and
// consecutive calls continue the same stream.
uint16_t mell_shift_in_eec_bits(mell_hw* hw, uint16_t count) {
    MELL_DEBUGFUNC();
    uint32_t eecd = mell_read_reg(hw, kNvmEecd) & ~(MELL_EECD_DO | MELL_EECD_DI);
    uint16_t data = 0;
    for (uint16_t i = 0; i < count; ++i) {
        data = static_cast<uint16_t>(data << 1);
        mell_eec_clock_high(hw, &eecd);
        // The register is read again while the clock is high, because that is when the part's
        // output bit is sampled. The fresh value also carries the high clock, which the clock-low
        // call below then clears.
        eecd = mell_read_reg(hw, kNvmEecd) & ~MELL_EECD_DI;
        if ((eecd & MELL_EECD_DO) != 0) data |= 1;
        mell_eec_clock_low(hw, &eecd);
    }
    return data;
}

// Ends the current command and leaves the part selected for the next one. SPI chip select is
// active low, so it is pulsed high and then low. Microwire chip select is active high, so it
// drops, sees a clock pulse and rises again. For other NVM types nothing is written.
void mell_standby_nvm(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t eecd = mell_read_reg(hw, kNvmEecd);
    if (hw->nvm.type == mell_nvm_eeprom_spi) {
        NvmWriteEecd(hw, eecd | MELL_EECD_CS);
        NvmWriteEecd(hw, eecd & ~MELL_EECD_CS);
    } else if (hw->nvm.type == mell_nvm_eeprom_microwire) {
        eecd &= ~(MELL_EECD_CS | MELL_EECD_SK);
        NvmWriteEecd(hw, eecd);
        mell_eec_clock_high(hw, &eecd);
        eecd |= MELL_EECD_CS;
        NvmWriteEecd(hw, eecd);
        mell_eec_clock_low(hw, &eecd);
    }
}

// Leaves the part deselected: chip select high for SPI, low for Microwire followed by one clock
// pulse. Called on release, while the grant is still held.
void mell_stop_nvm(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t eecd = mell_read_reg(hw, kNvmEecd);
    if (hw->nvm.type == mell_nvm_eeprom_spi) {
        NvmWriteEecd(hw, (eecd | MELL_EECD_CS) & ~MELL_EECD_SK);
    } else if (hw->nvm.type == mell_nvm_eeprom_microwire) {
        eecd &= ~(MELL_EECD_CS | MELL_EECD_DI);
        mell_write_reg(hw, kNvmEecd, eecd);
        mell_eec_clock_high(hw, &eecd);
        mell_eec_clock_low(hw, &eecd);
    }
}

// Brings the part to the point where it accepts a command; the grant must be held. SPI parts are
// asked for their status until the busy bit clears, because they ignore commands while an earlier
// write is still being programmed. Microwire parts just get chip select raised with clock and data
// low. Other types succeed at once.
mell_result mell_ready_nvm_eeprom(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t eecd = mell_read_reg(hw, kNvmEecd);
    if (hw->nvm.type == mell_nvm_eeprom_spi) {
        mell_write_reg(hw, kNvmEecd, eecd & ~(MELL_EECD_CS | MELL_EECD_SK));
        mell_write_flush(hw);
        mell_usec_delay(1);
        for (uint32_t tries = 0; tries < kNvmSpiStatusTries; ++tries) {
            mell_shift_out_eec_bits(hw, kNvmSpiReadStatus, hw->nvm.opcode_bits);
            const uint16_t status = mell_shift_in_eec_bits(hw, 8);
            if ((status & kNvmSpiStatusBusy) == 0) return MELL_SUCCESS;
            mell_usec_delay(kNvmSpiStatusDelayUs);
            // The status command has to be ended by a chip select toggle before it can be sent
            // again in the next round.
            mell_standby_nvm(hw);
        }
        mell_debug(__func__, "SPI NVM Status error\n");
        return MELL_ERR_NVM;
    }
    if (hw->nvm.type == mell_nvm_eeprom_microwire) {
        // Clock and data are brought low in a write of their own before chip select rises, so that
        // the part does not take a stray level for a start bit.
        eecd &= ~(MELL_EECD_DI | MELL_EECD_SK);
        mell_write_reg(hw, kNvmEecd, eecd);
        mell_write_reg(hw, kNvmEecd, eecd | MELL_EECD_CS);
    }
    return MELL_SUCCESS;
}

// Waits for the done bit of the read register when `which` is 0 and of the write register
// otherwise. The polling time is the upper limit for one word; a timeout is answered without a log
// line, which is left to the caller.
mell_result mell_poll_eerd_eewr_done(mell_hw* hw, int which) {
    MELL_DEBUGFUNC();
    const uint32_t reg = which == 0 ? MELL_EERD : MELL_EEWR;
    for (uint32_t i = 0; i < kNvmRwPolls; ++i) {
        if ((mell_read_reg(hw, reg) & MELL_NVM_RW_DONE) != 0) return MELL_SUCCESS;
        mell_usec_delay(kNvmRwDelayUs);
    }
    return MELL_ERR_NVM;
}

namespace {

// The bounds, then the EEPROM's ownership and the part made ready: a bounds or ownership failure is
// answered before anything is held; otherwise 0 with the ready result in *ready (the caller releases).
mell_result NvmStartSerial(mell_hw* hw, const char* function, uint16_t offset, uint16_t words, mell_result* ready) {
    // Checking the range first means that a bad request costs no wait for the grant and leaves
    // nothing to release. The acquire slot must be filled, as it is called without a null test.
    if (NvmOutOfBounds(hw, function, offset, words)) return MELL_ERR_NVM;
    const mell_result ret = hw->nvm.ops.acquire(hw);
    if (ret != MELL_SUCCESS) return ret;
    *ready = mell_ready_nvm_eeprom(hw);
    return MELL_SUCCESS;
}

}  // namespace

// ---- words ----

mell_result mell_read_nvm_spi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    // Two results are kept apart: `held` says whether the EEPROM was acquired and so whether a
    // release is owed, and `ret` says whether the part became ready. A part that is not ready
    // still passes through the release at the end.
    mell_result ret = MELL_SUCCESS;
    const mell_result held = NvmStartSerial(hw, __func__, offset, words, &ret);
    if (held != MELL_SUCCESS) return held;
    if (ret == MELL_SUCCESS) {
        mell_standby_nvm(hw);
        uint16_t opcode = kNvmSpiRead;
        // Such a part takes 8 address bits but holds more than 256 bytes, so the ninth bit travels
        // in the opcode. Word 130 is byte 260 (0x104): the opcode becomes 0x03 | 0x08 = 0x0B, and
        // the shift below sends 0x04.
        if (hw->nvm.address_bits == 8 && offset >= 128) opcode |= kNvmSpiA8;
        mell_shift_out_eec_bits(hw, opcode, hw->nvm.opcode_bits);
        mell_shift_out_eec_bits(hw, static_cast<uint16_t>(offset * 2), hw->nvm.address_bits);
        // The command is sent once; the part advances its address by itself, so further words are
        // simply clocked out of the same transfer.
        for (uint16_t i = 0; i < words; ++i) data[i] = NvmSwapBytes(mell_shift_in_eec_bits(hw, 16));
    }
    hw->nvm.ops.release(hw);
    return ret;
}

mell_result mell_read_nvm_microwire(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    const mell_result held = NvmStartSerial(hw, __func__, offset, words, &ret);
    if (held != MELL_SUCCESS) return held;
    if (ret == MELL_SUCCESS) {
        // Unlike the SPI read, each word gets its own opcode and address here, and the standby
        // ends that command so that the next start bit is recognised.
        for (uint16_t i = 0; i < words; ++i) {
            mell_shift_out_eec_bits(hw, kNvmMicrowireRead, hw->nvm.opcode_bits);
            mell_shift_out_eec_bits(hw, static_cast<uint16_t>(offset + i), hw->nvm.address_bits);
            data[i] = mell_shift_in_eec_bits(hw, 16);
            mell_standby_nvm(hw);
        }
    }
    hw->nvm.ops.release(hw);
    return ret;
}

// Fills in the geometry of a 64-word Microwire part: 6 address bits reach words 0 to 63, and the 3
// opcode bits include the start bit. The acquire and release slots are not set here although the
// read and write routines call them, so they must be filled separately.
void mell_set_nvm_microwire_64(mell_hw* hw) {
    hw->nvm.type = mell_nvm_eeprom_microwire;
    hw->nvm.word_size = 64;
    hw->nvm.delay_usec = 50;
    hw->nvm.address_bits = 6;
    hw->nvm.opcode_bits = 3;
    hw->nvm.ops.read = mell_read_nvm_microwire;
    hw->nvm.ops.write = mell_write_nvm_microwire;
    hw->nvm.ops.update_checksum = mell_update_nvm_checksum_generic;
    hw->nvm.ops.validate_checksum = mell_validate_nvm_checksum_generic;
}

// Reads through the hardware's own read register instead of the serial pins: address and start bit
// go in, the done bit is awaited, and the data comes from the upper part of the same register. No
// ownership is taken here. After a failure, the words already stored in `data` remain there.
mell_result mell_read_nvm_eerd(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (NvmOutOfBounds(hw, __func__, offset, words)) return MELL_ERR_NVM;
    for (uint32_t i = 0; i < words; ++i) {
        mell_write_reg(hw, MELL_EERD, (offset + i) << MELL_NVM_RW_ADDR_SHIFT | MELL_NVM_RW_START);
        const mell_result ret = mell_poll_eerd_eewr_done(hw, 0);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "NVM read error: %d\n", ret);
            return ret;
        }
        data[i] = static_cast<uint16_t>(mell_read_reg(hw, MELL_EERD) >> MELL_NVM_RW_DATA_SHIFT);
    }
    return MELL_SUCCESS;
}

// Writes in bursts that end at the part's page boundaries. The ninth address bit goes with each
// burst's own first word: a burst that starts at word 128 or above on an 8-address-bit part must
// carry it even when the write began below.
mell_result mell_write_nvm_spi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (NvmOutOfBounds(hw, __func__, offset, words)) return MELL_ERR_NVM;
    // Each burst acquires and releases the EEPROM for itself, so another owner may get in between
    // two bursts. An error in a later burst leaves the earlier ones written.
    uint32_t written = 0;
    while (written < words) {
        mell_result ret = hw->nvm.ops.acquire(hw);
        if (ret != MELL_SUCCESS) return ret;
        ret = mell_ready_nvm_eeprom(hw);
        if (ret != MELL_SUCCESS) {
            hw->nvm.ops.release(hw);
            return ret;
        }
        mell_standby_nvm(hw);
        // An SPI EEPROM drops its write-enable latch after a write cycle, so the enable is
        // repeated for each burst. The standby that follows ends this command; without it the
        // write opcode would be taken as part of the enable.
        mell_shift_out_eec_bits(hw, kNvmSpiWriteEnable, hw->nvm.opcode_bits);
        mell_standby_nvm(hw);
        const uint32_t first = offset + written;
        uint16_t opcode = kNvmSpiWrite;
        if (hw->nvm.address_bits == 8 && first >= 128) opcode |= kNvmSpiA8;
        mell_shift_out_eec_bits(hw, opcode, hw->nvm.opcode_bits);
        mell_shift_out_eec_bits(hw, static_cast<uint16_t>(first * 2), hw->nvm.address_bits);
        while (written < words) {
            mell_shift_out_eec_bits(hw, NvmSwapBytes(data[written]), 16);
            ++written;
            // A part's page write wraps to the start of its page, so a burst must stop at the
            // boundary. With 32-byte pages, 20 words from word 10 go out as words 10 to 15 (the
            // next byte would be 32) and then 16 to 29. A page size of 0 turns the test off and
            // also avoids a division by zero.
            const uint32_t next_byte = (offset + written) * 2;
            if (hw->nvm.page_size != 0 && next_byte % hw->nvm.page_size == 0) {
                mell_standby_nvm(hw);
                break;
            }
        }
        mell_msec_delay(hw->nvm.write_delay_ms);
        hw->nvm.ops.release(hw);
    }
    return MELL_SUCCESS;
}

mell_result mell_write_nvm_microwire(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    const mell_result held = NvmStartSerial(hw, __func__, offset, words, &ret);
    if (held != MELL_SUCCESS) return held;
    if (ret != MELL_SUCCESS) {
        hw->nvm.ops.release(hw);
        return ret;
    }
    const uint16_t opcode_bits = hw->nvm.opcode_bits;
    // Number of filler bits after the enable and disable commands, which make them as long as an
    // ordinary opcode plus address. For 3 opcode and 6 address bits that is 5 + 4 = 9 bits, the
    // same as 3 + 6.
    const uint16_t trailing = hw->nvm.address_bits >= 2 ? static_cast<uint16_t>(hw->nvm.address_bits - 2) : 0;
    // Microwire parts refuse writes until this command has been received. One enable covers the
    // whole loop, and the disable after the loop locks the part again.
    mell_shift_out_eec_bits(hw, kNvmMicrowireEnable, static_cast<uint16_t>(opcode_bits + 2));
    mell_shift_out_eec_bits(hw, 0, trailing);
    mell_standby_nvm(hw);
    for (uint16_t i = 0; i < words; ++i) {
        mell_shift_out_eec_bits(hw, kNvmMicrowireWrite, opcode_bits);
        mell_shift_out_eec_bits(hw, static_cast<uint16_t>(offset + i), hw->nvm.address_bits);
        mell_shift_out_eec_bits(hw, data[i], 16);
        // Ending the write command starts the programming, and selecting the part again makes it
        // show its state on the data-out pin: low while busy, high when done. The poll below reads
        // that pin.
        mell_standby_nvm(hw);
        bool ready = false;
        for (uint32_t poll = 0; poll < kNvmMicrowireReadyPolls && !ready; ++poll) {
            ready = (mell_read_reg(hw, kNvmEecd) & MELL_EECD_DO) != 0;
            if (!ready) mell_usec_delay(kNvmMicrowireReadyDelayUs);
        }
        if (!ready) {
            mell_debug(__func__, "NVM Write did not complete\n");
            hw->nvm.ops.release(hw);
            return MELL_ERR_NVM;
        }
        mell_standby_nvm(hw);
    }
    mell_shift_out_eec_bits(hw, kNvmMicrowireDisable, static_cast<uint16_t>(opcode_bits + 2));
    mell_shift_out_eec_bits(hw, 0, trailing);
    hw->nvm.ops.release(hw);
    return ret;
}

// ---- checksum ----

mell_result mell_validate_nvm_checksum_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t sum = 0;
    const mell_result ret = NvmSumWords(hw, kNvmChecksumWords, __func__, "NVM Read Error\n", &sum);
    if (ret != MELL_SUCCESS) return ret;
    if (sum != MELL_NVM_SUM) {
        mell_debug(__func__, "NVM Checksum Invalid\n");
        return MELL_ERR_NVM;
    }
    return MELL_SUCCESS;
}

// Sums the words before the checksum and stores what is missing to MELL_NVM_SUM, so that the
// validation above succeeds. To be called after the other words have been written, since a later
// change to one of them would spoil the total again.
mell_result mell_update_nvm_checksum_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t sum = 0;
    mell_result ret = NvmSumWords(hw, MELL_NVM_CHECKSUM_REG, __func__, "NVM Read Error while updating checksum.\n", &sum);
    if (ret != MELL_SUCCESS) return ret;
    // The cast makes a negative difference wrap: if the words add up to 1 more than MELL_NVM_SUM,
    // the stored value is 0xFFFF, and the full sum wraps back to the expected total.
    uint16_t checksum = static_cast<uint16_t>(MELL_NVM_SUM - sum);
    ret = NvmWriteWords(hw, MELL_NVM_CHECKSUM_REG, 1, &checksum);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "NVM Write Error while updating checksum.\n");
    return ret;
}

// ---- PBA ----

mell_result mell_read_pba_string_generic(mell_hw* hw, uint8_t* pba_num, uint32_t pba_num_size) {
    MELL_DEBUGFUNC();
    // The flashless test of MAC types 36 and 37 belongs to the yelk group's code, not part of this
    // build: their PBA text is not read.
    if (hw->mac.type == mell_yelk || hw->mac.type == mell_tebb) return MELL_ERR_CONFIG;
    if (pba_num == nullptr) {
        mell_debug(__func__, "PBA string buffer was null\n");
        return MELL_ERR_INVALID_ARGUMENT;
    }
    // Two storage formats exist. If word 8 holds the guard value, word 9 points to a block made of
    // a length word and the text; otherwise the two words are the number itself in hexadecimal
    // digits.
    uint16_t word8 = 0, word9 = 0;
    mell_result ret = NvmPbaWordsLogged(hw, __func__, &word8, &word9);
    if (ret != MELL_SUCCESS) return ret;
    if (word8 != MELL_NVM_PBA_PTR_GUARD) {
        mell_debug(__func__, "NVM PBA number is not stored as string\n");
        // The fixed form needs 11 bytes: ten characters and the terminator.
        if (pba_num_size <= 10) {
            mell_debug(__func__, "PBA string buffer too small\n");
            return MELL_ERR_NO_SPACE;
        }
        // Words 0x1234 and 0x5678 give "123456-078": six digits, a dash, a constant '0', then the
        // last two digits.
        const char text[11] = {NvmHexDigit(word8 >> 12), NvmHexDigit(word8 >> 8), NvmHexDigit(word8 >> 4),
                               NvmHexDigit(word8),       NvmHexDigit(word9 >> 12), NvmHexDigit(word9 >> 8),
                               '-',                      '0',                      NvmHexDigit(word9 >> 4),
                               NvmHexDigit(word9),       '\0'};
        for (uint32_t i = 0; i < sizeof(text); ++i) pba_num[i] = static_cast<uint8_t>(text[i]);
        return MELL_SUCCESS;
    }
    uint16_t length = 0;
    ret = NvmPbaLength(hw, __func__, word9, &length);
    if (ret != MELL_SUCCESS) return ret;
    // The length counts its own word, so the text takes (length - 1) * 2 bytes plus a terminator,
    // which is length * 2 - 1. A length of 6 needs 11 bytes for 10 characters. The length is known
    // not to be 0 at this point.
    if (pba_num_size < uint32_t{length} * 2 - 1) {
        mell_debug(__func__, "PBA string buffer too small\n");
        return MELL_ERR_NO_SPACE;
    }
    uint32_t at = 0;
    // Starts at 1 to skip the length word. The high byte of a word is the earlier character. If a
    // read fails midway, the buffer holds the characters so far without a terminator.
    for (uint32_t i = 1; i < length; ++i) {
        uint16_t word = 0;
        ret = NvmReadWord(hw, uint32_t{word9} + i, &word);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "NVM Read Error\n");
            return ret;
        }
        pba_num[at++] = static_cast<uint8_t>(word >> 8);
        pba_num[at++] = static_cast<uint8_t>(word);
    }
    pba_num[at] = '\0';
    return MELL_SUCCESS;
}

// Gives the buffer size, terminator included, that mell_read_pba_string_generic asks for, so that
// a caller can allocate first. The two must use the same formula: 11 for the digit form, length *
// 2 - 1 for the block form.
mell_result mell_read_pba_length_generic(mell_hw* hw, uint32_t* pba_num_size) {
    MELL_DEBUGFUNC();
    if (pba_num_size == nullptr) {
        mell_debug(__func__, "PBA buffer size was null\n");
        return MELL_ERR_INVALID_ARGUMENT;
    }
    uint16_t word8 = 0, word9 = 0;
    mell_result ret = NvmPbaWordsLogged(hw, __func__, &word8, &word9);
    if (ret != MELL_SUCCESS) return ret;
    if (word8 != MELL_NVM_PBA_PTR_GUARD) {
        *pba_num_size = 11;
        return MELL_SUCCESS;
    }
    uint16_t length = 0;
    ret = NvmPbaLength(hw, __func__, word9, &length);
    if (ret != MELL_SUCCESS) return ret;
    *pba_num_size = uint32_t{length} * 2 - 1;
    return MELL_SUCCESS;
}

mell_result mell_read_pba_num_generic(mell_hw* hw, uint32_t* pba_num) {
    MELL_DEBUGFUNC();
    uint16_t word8 = 0, word9 = 0;
    mell_result ret = NvmPbaWordsLogged(hw, __func__, &word8, &word9);
    if (ret != MELL_SUCCESS) return ret;
    // A number held as a text block has no 32-bit form, so it is refused here and must be read as
    // a string. Otherwise word 8 becomes the upper half: 0x1234 and 0x5678 give 0x12345678.
    if (word8 == MELL_NVM_PBA_PTR_GUARD) {
        mell_debug(__func__, "NVM Not Supported\n");
        return MELL_ERR_NOT_SUPPORTED;
    }
    *pba_num = uint32_t{word8} << 16 | word9;
    return MELL_SUCCESS;
}

// Works on an image in memory when one is given and on the NVM otherwise. Without the guard value
// there is no block, and the size is reported as 0 with success. The size counts words, the length
// word included; the output pointer may be null when the caller just wants the check.
mell_result mell_get_pba_block_size(mell_hw* hw, uint16_t* image, uint32_t image_words, uint16_t* pba_block_size) {
    uint16_t word8 = 0, word9 = 0;
    mell_result ret = NvmPbaWords(hw, image, image_words, &word8, &word9);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t length = 0;
    if (word8 == MELL_NVM_PBA_PTR_GUARD) {
        if (image != nullptr) {
            if (word9 >= image_words) return MELL_ERR_PARAM;
            length = image[word9];
        } else {
            ret = NvmReadWord(hw, word9, &length);
            if (ret != MELL_SUCCESS) return ret;
        }
        if (length == 0 || length == kNvmInvalidWord) return MELL_ERR_NVM_PBA_SECTION;
    }
    if (pba_block_size != nullptr) *pba_block_size = length;
    return MELL_SUCCESS;
}

mell_result mell_read_pba_block(mell_hw* hw, uint16_t* image, uint32_t image_words, uint16_t block_buffer_size,
                                mell_pba_record* pba) {
    if (pba == nullptr) return MELL_ERR_PARAM;
    mell_result ret = NvmPbaWords(hw, image, image_words, &pba->word8, &pba->word9);
    if (ret != MELL_SUCCESS) return ret;
    // In the digit form words 8 and 9 are the whole record, so the function is done and pba_block
    // may be null.
    if (pba->word8 != MELL_NVM_PBA_PTR_GUARD) return MELL_SUCCESS;
    if (pba->pba_block == nullptr) return MELL_ERR_PARAM;
    uint16_t size = 0;
    ret = mell_get_pba_block_size(hw, image, image_words, &size);
    if (ret != MELL_SUCCESS) return ret;
    // block_buffer_size counts 16-bit words, like the block's own length, not bytes.
    if (block_buffer_size < size) return MELL_ERR_PARAM;
    const uint32_t pointer = pba->word9;
    if (image == nullptr) return NvmReadWords(hw, pointer, size, pba->pba_block);
    if (pointer + size >= image_words) return MELL_ERR_PARAM;
    for (uint32_t i = 0; i < size; ++i) pba->pba_block[i] = image[pointer + i];
    return MELL_SUCCESS;
}

// The block's length is its own first word, taken from the caller's buffer: a length of 0 or 0xFFFF
// is refused as the read path refuses it, and the block must fit the image or the NVM.
mell_result mell_write_pba_block(mell_hw* hw, uint16_t* image, uint32_t image_words, mell_pba_record* pba) {
    if (pba == nullptr) return MELL_ERR_PARAM;
    if (image != nullptr) {
        // The image has to reach word 9 before either word is stored, so an image that is too
        // short is left unchanged.
        if (image_words <= MELL_NVM_PBA_WORD9) return MELL_ERR_PARAM;
        image[MELL_NVM_PBA_WORD8] = pba->word8;
        image[MELL_NVM_PBA_WORD9] = pba->word9;
    } else {
        uint16_t words[2] = {pba->word8, pba->word9};
        const mell_result ret = NvmWriteWords(hw, MELL_NVM_PBA_WORD8, 2, words);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (pba->word8 != MELL_NVM_PBA_PTR_GUARD) return MELL_SUCCESS;
    if (pba->pba_block == nullptr) return MELL_ERR_PARAM;
    const uint32_t length = pba->pba_block[0];
    if (length == 0 || length == kNvmInvalidWord) return MELL_ERR_NVM_PBA_SECTION;
    const uint32_t pointer = pba->word9;
    if (image == nullptr) {
        // Both values are below 65536 and are added in 32 bits, so the sum cannot wrap. A block
        // that ends exactly at the last word of the NVM is accepted.
        if (pointer + length > hw->nvm.word_size) return MELL_ERR_PARAM;
        return NvmWriteWords(hw, pointer, length, pba->pba_block);
    }
    if (pointer + length >= image_words) return MELL_ERR_PARAM;
    for (uint32_t i = 0; i < length; ++i) image[pointer + i] = pba->pba_block[i];
    return MELL_SUCCESS;
}

// ---- version ----

void mell_read_nvm_version_info(mell_hw* hw, mell_nvm_version* version) {
    *version = {};
    // Read errors are dropped on purpose of the return value: the word then normally stays 0, so
    // the version record is filled as far as the reads succeed and the function has no error to
    // report.
    auto word_at = [hw](uint32_t offset) {
        uint16_t word = 0;
        (void)NvmReadWord(hw, offset, &word);
        return word;
    };
    const uint32_t type = hw->mac.type;
    // The range test depends on the order of the MAC type values; a new type placed between these
    // two is taken into the decoding below.
    if (type < mell_brindo || type > mell_frusk) {
        (void)word_at(MELL_NVM_ETRACK_HIGH);
        return;
    }
    // MAC types 36 and 37 keep their version in the integrated memory or the flash, read by the
    // yelk group's code, not part of this build: the record stays zero.
    if (type == mell_yelk || type == mell_tebb) return;
    const uint16_t high = word_at(MELL_NVM_ETRACK_HIGH);
    // A top digit of 8 in the high word marks the newer layout. It decides the order of the two
    // halves of the identifier at the end and, for MAC types other than pondo and frusk, how the
    // minor version is coded.
    const bool etrack_format = (high >> 12) == 0x8;
    bool bcd_minor = true;
    if (type == mell_pondo || type == mell_frusk) {
        const uint16_t pointer = word_at(MELL_NVM_OROM_POINTER);
        if (pointer != 0 && pointer != kNvmInvalidWord) {
            const uint16_t a = word_at(uint32_t{pointer} + 0x84);
            const uint16_t b = word_at(uint32_t{pointer} + 0x83);
            // Both words must look programmed before the option ROM fields are filled in;
            // otherwise orom_valid stays 0.
            if (a != 0 && a != kNvmInvalidWord && b != 0 && b != kNvmInvalidWord) {
                version->orom_valid = 1;
                version->orom_major = static_cast<uint16_t>(b >> 8);
                // The build number straddles the two words. With b = 0x0105 and a = 0x2003, major
                // is 1, build is 0x0520 and patch is 3; the cast cuts off the major byte shifted
                // out at the top.
                version->orom_build = static_cast<uint16_t>(b << 8 | a >> 8);
                version->orom_patch = static_cast<uint16_t>(a & 0xFF);
            }
        }
    } else {
        bcd_minor = etrack_format;
    }
    const uint16_t v = word_at(MELL_NVM_VERSION);
    version->major = static_cast<uint16_t>(v >> 12);
    if (bcd_minor) {
        // The minor version is two decimal digits, stored one per nibble, and may sit in the
        // middle or the low byte. 0x1230 has a non-zero third digit, so 0x23 is taken, giving
        // 1.23; 0x1045 has none there, so 0x45 is taken, giving 1.45.
        const uint16_t c = (v & 0x0F00) != 0 ? (v >> 4) & 0xFF : v & 0xFF;
        version->minor = static_cast<uint16_t>((c >> 4) * 10 + (c & 0xF));
    } else {
        // Here the minor version is plain binary and the last nibble is a build number: 0x1234
        // gives major 1, minor 0x23 (35) and build 4.
        version->minor = (v >> 4) & 0xFF;
        version->build = v & 0xF;
    }
    const uint16_t low = word_at(MELL_NVM_ETRACK_LOW);
    if (etrack_format) {
        // In the newer layout the high word forms the upper half. In the older one, recognised by
        // a clear top bit, the halves change places. A high word from 0x9000 upwards fits neither,
        // and the identifier stays 0.
        version->etrack_id = uint32_t{high} << 16 | low;
    } else if ((high & 0x8000) == 0) {
        version->etrack_id = uint32_t{low} << 16 | high;
    }
}

// ---- protected blocks ----

mell_result mell_get_protected_block_size_generic(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                                  uint32_t image_words) {
    MELL_DEBUGFUNC();
    if (block == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    // A size already in the descriptor is taken as it is, so a caller who wants it read from the
    // NVM must pass 0.
    if (block->size != 0) return MELL_SUCCESS;
    uint16_t pointer = 0;
    if (block->is_pointer != 0) {
        const mell_result ret = NvmBlockPointer(hw, block, image, image_words, &pointer);
        if (ret != MELL_SUCCESS) return ret;
        // An erased pointer means that the block is absent, which is reported as size 0 and not as
        // an error.
        if (pointer == kNvmInvalidWord) {
            block->size = 0;
            return MELL_SUCCESS;
        }
    }
    const uint32_t at = uint32_t{pointer} + 1;
    uint16_t word = 0;
    if (image != nullptr) {
        if (at >= image_words) return MELL_ERR_INVALID_ARGUMENT;
        word = image[at];
    } else {
        const mell_result ret = NvmReadWord(hw, at, &word);
        if (ret != MELL_SUCCESS) return ret;
    }
    // The stored length is halved to get a count of 16-bit words. A signed block keeps it in the
    // high byte, so 0x2005 gives 0x20 / 2 = 16; the other kind uses the whole word, so 0x0040
    // gives 32.
    if (block->kind == MELL_PROTECTED_KIND_SIGNED) {
        block->size = (word >> 8) >> 1;
    } else if (block->kind == MELL_PROTECTED_KIND_HALF) {
        block->size = word >> 1;
    } else {
        return MELL_ERR_INVALID_ARGUMENT;
    }
    return MELL_SUCCESS;
}

mell_result mell_read_protected_block_generic(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                              uint32_t image_words) {
    MELL_DEBUGFUNC();
    if (block == nullptr || block->buffer == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    uint32_t start = 0;
    uint16_t pointer = 0;
    const mell_result ret = NvmBlockStart(hw, block, image, image_words, &start, &pointer);
    if (ret != MELL_SUCCESS) return ret;
    // block->size must have been set beforehand, and the caller's buffer must hold that many
    // words, since nothing here can check its length.
    if (image == nullptr) return NvmReadWords(hw, start, block->size, block->buffer);
    // Widening to 64 bits keeps start + size from wrapping past the limit. A block ending exactly
    // at the end of the image is allowed.
    if (uint64_t{start} + block->size > image_words) return MELL_ERR_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < block->size; ++i) block->buffer[i] = image[start + i];
    return MELL_SUCCESS;
}

mell_result mell_write_protected_block_generic(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                               uint32_t image_words) {
    MELL_DEBUGFUNC();
    if (block == nullptr || block->buffer == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    uint32_t start = 0;
    uint16_t pointer = 0;
    const mell_result found = NvmBlockStart(hw, block, image, image_words, &start, &pointer);
    if (found != MELL_SUCCESS) return found;
    // An erased pointer gives no place to write to, so the record is refused here, before a start
    // derived from 0xFFFF is used.
    if (block->is_pointer != 0 && pointer == kNvmInvalidWord) {
        mell_debug(__func__, "Error. Cannot merge record %d\n", static_cast<int>(block->word));
        return MELL_ERR_NVM;
    }
    if (image != nullptr && image_words < uint64_t{start} + block->size) return MELL_ERR_INVALID_ARGUMENT;
    const uint32_t mask = block->mask & 0xFFFF;
    for (uint32_t i = 0; i < block->size; ++i) {
        uint16_t current = 0;
        mell_result ret = NvmReadWord(hw, start + i, &current);
        if (ret != MELL_SUCCESS) return ret;
        // Bits set in the mask come from the caller and the rest keep their value: with mask
        // 0x00FF, a current word of 0x1234 and a new one of 0xABCD merge to 0x12CD.
        uint16_t merged = static_cast<uint16_t>((current & ~mask) | (block->buffer[i] & mask));
        if (image != nullptr) {
            image[start + i] = merged;
            continue;
        }
        // Words go out one by one, so an error partway leaves the earlier ones changed. The
        // checksum is not updated here.
        ret = NvmWriteWords(hw, start + i, 1, &merged);
        if (ret != MELL_SUCCESS) return ret;
    }
    return MELL_SUCCESS;
}

namespace {

using NvmBlockFunction = mell_result (*)(mell_hw*, mell_protected_block*, uint16_t*, uint32_t);

// Every descriptor carries a buffer before any block is touched, then each block in turn. MAC type
// 34 keeps its blocks through the pondo block functions.
mell_result NvmEachBlock(mell_hw* hw, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                         uint32_t image_words, NvmBlockFunction each) {
    // A null list is refused even when the count is 0; a valid list with a count of 0 is a success
    // without work.
    if (blocks == nullptr) return MELL_ERR_INVALID_ARGUMENT;
    if (count == 0) return MELL_SUCCESS;
    mell_result ret = NvmCheckBlocks(blocks, count);
    if (ret != MELL_SUCCESS) return ret;
    // The function pointer doubles as the choice of direction: the generic read is exchanged for
    // the pondo read, and anything else becomes the pondo write. Callers must therefore pass one
    // of the two generic functions.
    if (hw->mac.type == mell_pondo)
        each = each == mell_read_protected_block_generic ? mell_read_protected_block_pondo : mell_write_protected_block_pondo;
    // Stops at the first failure and returns its code; blocks handled before that stay read or
    // written.
    for (uint16_t i = 0; i < count && ret == MELL_SUCCESS; ++i) ret = each(hw, &blocks[i], image, image_words);
    return ret;
}

}  // namespace

mell_result mell_read_protected_blocks_generic(mell_hw* hw, mell_protected_block* blocks, uint16_t count,
                                               uint16_t* image, uint32_t image_words) {
    MELL_DEBUGFUNC();
    return NvmEachBlock(hw, blocks, count, image, image_words, mell_read_protected_block_generic);
}

mell_result mell_write_protected_blocks_generic(mell_hw* hw, mell_protected_block* blocks, uint16_t count,
                                                uint16_t* image, uint32_t image_words) {
    MELL_DEBUGFUNC();
    return NvmEachBlock(hw, blocks, count, image, image_words, mell_write_protected_block_generic);
}

// Tells whether a signed block really carries the signature in its first word. For other kinds
// *valid stays false with a success result, so false does not by itself mean damage.
mell_result mell_validate_protected_block(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                          uint32_t image_words, bool* valid) {
    MELL_DEBUGFUNC();
    *valid = false;
    if (block->kind != MELL_PROTECTED_KIND_SIGNED) return MELL_SUCCESS;
    if (hw->nvm.ops.read_protected_blocks == nullptr) return MELL_ERR_CONFIG;
    uint16_t first = 0;
    // A copy with size 1 and a local buffer fetches just the first word through the normal read
    // slot, which takes care of pointers and of the MAC type. The caller's descriptor, size and
    // buffer are not altered.
    mell_protected_block copy = *block;
    copy.size = 1;
    copy.buffer = &first;
    const mell_result ret = hw->nvm.ops.read_protected_blocks(hw, &copy, 1, image, image_words);
    if (ret != MELL_SUCCESS) return ret;
    *valid = first == MELL_PROTECTED_SIGNATURE;
    return MELL_SUCCESS;
}

// Picks from a table the blocks whose kind matches the mask and which are present. With `blocks`
// null it counts them into *count; with an array it fills in the descriptors, sizes included. A
// caller can thus count first, allocate, and call again.
mell_result mell_get_protected_blocks_from_table(mell_hw* hw, mell_protected_block* table, uint16_t table_count,
                                                 mell_protected_block* blocks, uint16_t* count, uint32_t kind_mask,
                                                 uint16_t* image, uint32_t image_words) {
    MELL_DEBUGFUNC();
    uint16_t found = 0;
    for (uint16_t i = 0; i < table_count; ++i) {
        // Works on a copy, so the size found below goes into the output and the table stays as it
        // was.
        mell_protected_block entry = table[i];
        if ((entry.kind & kind_mask) == 0) continue;
        if (entry.is_pointer != 0) {
            uint16_t pointer = 0;
            const mell_result ret = NvmReadWord(hw, entry.word & 0xFFFF, &pointer);
            if (ret != MELL_SUCCESS) return ret;
            // A pointer that was never programmed means that this block does not exist on the
            // device; it is skipped, not reported as an error.
            if (pointer == kNvmInvalidWord) continue;
        }
        if (entry.kind == MELL_PROTECTED_KIND_SIGNED) {
            bool valid = false;
            const mell_result ret = mell_validate_protected_block(hw, &entry, image, image_words, &valid);
            if (ret != MELL_SUCCESS) return ret;
            if (!valid) continue;
        }
        if (blocks != nullptr) {
            // In the filling pass *count is the capacity of the array on entry. It is tested
            // before the entry is stored, so the array is not overrun; entries already stored
            // remain when this error is returned.
            if (found >= *count) return MELL_ERR_NO_SPACE;
            const mell_result ret = hw->nvm.ops.get_protected_block_size == nullptr
                                        ? MELL_ERR_CONFIG
                                        : hw->nvm.ops.get_protected_block_size(hw, &entry, image, image_words);
            blocks[found] = entry;
            if (ret != MELL_SUCCESS) return ret;
        }
        ++found;
    }
    // *count is written in the counting pass alone. In the filling pass it keeps the capacity the
    // caller put there.
    if (blocks == nullptr) *count = found;
    return MELL_SUCCESS;
}
