// EEPROM access of the older generations and Tovik: the EERD/EEWR word registers, the bit-banged SPI
// path with its request/grant handshake, the page-size detection and the generic checksum.
#include "dravo_common_eeprom.h"

#include "dravo_api.h"
#include "dravo_osdep.h"

namespace {

// Polls times delay bound one wait: 100000 * 5 us is 500 ms of delay per register access, with the
// time of the register reads on top.
constexpr uint32_t kEeEerdEewrPolls = 100000;
constexpr uint32_t kEeEerdEewrPollDelayUs = 5;
// Grant and ready waits are much shorter: 1000 * 5 us is 5 ms of delay each, and the ready wait
// adds the time to clock the status command.
constexpr uint32_t kEeGrantPolls = 1000;
constexpr uint32_t kEeGrantPollDelayUs = 5;
constexpr uint32_t kEeReadyPolls = 1000;
constexpr uint32_t kEeReadyPollDelayUs = 5;
constexpr uint32_t kEeBurstWriteDelayMs = 10;
// The semaphore and the grant are given up between chunks, so a long transfer does not hold the
// EEPROM from start to end.
constexpr uint16_t kEeBitBangChunkWords = 256;
// Serves both as the length of the page-size probe and as the request length above which a write
// is worth probing for.
constexpr uint16_t kEePageProbeWords = 128;
constexpr uint16_t kEeEeSwfwMask = 0x1;

constexpr uint16_t kEeSpiRead = 0x03;
constexpr uint16_t kEeSpiWrite = 0x02;
constexpr uint16_t kEeSpiWriteEnable = 0x06;
constexpr uint16_t kEeSpiReadStatus = 0x05;
constexpr uint16_t kEeSpiStatusBusy = 0x01;
constexpr uint16_t kEeSpiAddress8Bit8 = 0x08;  // address bit 8 rides in the opcode on 8-bit parts
// A byte address is twice the word address, so word 128 is byte 0x100, the first one that no
// longer fits in 8 address bits.
constexpr uint32_t kEeSpiHighWords = 128;      // word addresses from here need that bit

uint32_t EeEec(dravo_hw* hw) { return hw->reg_map[DRAVO_REG_EEC]; }

// The SPI path shifts the high bit first, so the first byte on the wire lands in the upper half of
// a word, while the EEPROM keeps the low byte at the lower address. Swapping turns 0x3412 from the
// wire into 0x1234, and the reverse on a write.
uint16_t EeSwap16(uint16_t word) { return static_cast<uint16_t>((word >> 8) | (word << 8)); }

// ---- the bit level of the SPI path ----

void EeRaiseClock(dravo_hw* hw, uint32_t* eec) {
    *eec |= DRAVO_EEC_SK;
    // Writes the caller's copy of the register, so the data bit set there stays put while the
    // clock changes. The flush comes before the delay so that the microsecond is not spent while
    // the write is still on its way.
    dravo_wr32(hw, EeEec(hw), *eec);
    dravo_flush(hw);
    dravo_usec_delay(1);
}

void EeLowerClock(dravo_hw* hw, uint32_t* eec) {
    *eec &= ~DRAVO_EEC_SK;
    dravo_wr32(hw, EeEec(hw), *eec);
    dravo_flush(hw);
    dravo_usec_delay(1);
}

// Sends the low `count` bits of `data`, highest first: with count 8 the mask runs from 0x80 down
// to 0x01 and higher bits of `data` are ignored. `count` must be 1 to 16, since 0 would make the
// shift amount negative.
void EeShiftOut(dravo_hw* hw, uint16_t data, uint16_t count) {
    uint32_t eec = dravo_rd32(hw, EeEec(hw));
    for (uint32_t mask = 1u << (count - 1); mask != 0; mask >>= 1) {
        if ((data & mask) != 0)
            eec |= DRAVO_EEC_DI;
        else
            eec &= ~DRAVO_EEC_DI;
        // The data bit is put out and given a microsecond to settle before the clock rises,
        // because the EEPROM samples it on the rising edge.
        dravo_wr32(hw, EeEec(hw), eec);
        dravo_flush(hw);
        dravo_usec_delay(1);
        EeRaiseClock(hw, &eec);
        EeLowerClock(hw, &eec);
    }
    // Leaves the data line low, so a following EeShiftIn starts from a known level.
    eec &= ~DRAVO_EEC_DI;
    dravo_wr32(hw, EeEec(hw), eec);
    dravo_flush(hw);
}

// Collects `count` bits, highest first, into the low end of the result; a count of 8 leaves the
// upper byte 0. The chip must already have been given its command through EeShiftOut, as this only
// supplies the clock.
uint16_t EeShiftIn(dravo_hw* hw, uint16_t count) {
    uint32_t eec = dravo_rd32(hw, EeEec(hw));
    eec &= ~(DRAVO_EEC_DO | DRAVO_EEC_DI);
    uint16_t data = 0;
    for (uint16_t i = 0; i < count; ++i) {
        data = static_cast<uint16_t>(data << 1);
        EeRaiseClock(hw, &eec);
        // The register has to be read afresh after the rising edge, since the EEPROM's output bit
        // is only visible there. The copy read back also carries the request and select bits on
        // into EeLowerClock.
        eec = dravo_rd32(hw, EeEec(hw));
        eec &= ~DRAVO_EEC_DI;
        if ((eec & DRAVO_EEC_DO) != 0) data |= 1;
        EeLowerClock(hw, &eec);
    }
    return data;
}

// Pulses chip select, high then low. Deselecting ends the command in progress, and after selecting
// again the chip takes the next 8 bits as a new opcode, so this has to stand between any two
// commands.
void EeStandby(dravo_hw* hw) {
    uint32_t eec = dravo_rd32(hw, EeEec(hw));
    eec |= DRAVO_EEC_CS;
    dravo_wr32(hw, EeEec(hw), eec);
    dravo_flush(hw);
    dravo_usec_delay(1);
    eec &= ~DRAVO_EEC_CS;
    dravo_wr32(hw, EeEec(hw), eec);
    dravo_flush(hw);
    dravo_usec_delay(1);
}

// The EEPROM semaphore bit, then the hardware's request/grant handshake.
int32_t EeAcquireEeprom(dravo_hw* hw) {
    // On failure nothing is left held, here or further down, so a caller calls EeReleaseEeprom
    // only after this function has succeeded.
    if (dravo_acquire_swfw_semaphore(hw, kEeEeSwfwMask) != DRAVO_SUCCESS) return DRAVO_ERR_SWFW_SYNC;
    uint32_t eec = dravo_rd32(hw, EeEec(hw));
    eec |= DRAVO_EEC_REQ;
    dravo_wr32(hw, EeEec(hw), eec);
    // `eec` keeps the last value read, so the test after the loop tells a grant from a timeout
    // without a separate flag.
    for (uint32_t i = 0; i < kEeGrantPolls; ++i) {
        eec = dravo_rd32(hw, EeEec(hw));
        if ((eec & DRAVO_EEC_GNT) != 0) break;
        dravo_usec_delay(kEeGrantPollDelayUs);
    }
    if ((eec & DRAVO_EEC_GNT) == 0) {
        // The request is withdrawn before the semaphore is released; otherwise the hardware could
        // still grant the pins to a driver that has given up.
        eec &= ~DRAVO_EEC_REQ;
        dravo_wr32(hw, EeEec(hw), eec);
        dravo_debug("dravo_acquire_eeprom", "Could not acquire EEPROM grant\n");
        dravo_release_swfw_semaphore(hw, kEeEeSwfwMask);
        return DRAVO_ERR_EEPROM;
    }
    // Chip select low means selected, so the chip is ready for an opcode at once. That is why
    // EeReadyEeprom can shift out its first command without an EeStandby before it.
    eec &= ~(DRAVO_EEC_CS | DRAVO_EEC_SK);
    dravo_wr32(hw, EeEec(hw), eec);
    dravo_flush(hw);
    dravo_usec_delay(1);
    return DRAVO_SUCCESS;
}

// Undoes EeAcquireEeprom in reverse: the chip is deselected while the pins are still granted, then
// the request is dropped, then the semaphore.
void EeReleaseEeprom(dravo_hw* hw) {
    uint32_t eec = dravo_rd32(hw, EeEec(hw));
    eec |= DRAVO_EEC_CS;
    eec &= ~DRAVO_EEC_SK;
    dravo_wr32(hw, EeEec(hw), eec);
    dravo_flush(hw);
    dravo_usec_delay(1);
    eec &= ~(DRAVO_EEC_REQ | DRAVO_EEC_SK);
    dravo_wr32(hw, EeEec(hw), eec);
    dravo_release_swfw_semaphore(hw, kEeEeSwfwMask);
    // The wait comes after the semaphore is free, so another user can take it in the meantime. The
    // set-up makes this 10 ms, which a bit-banged transfer pays once per chunk.
    dravo_msec_delay(hw->eeprom.semaphore_delay);
}

// Asks for the status register until the busy bit is clear. On success it returns with the status
// command still open, so the caller has to begin its first command with EeStandby.
int32_t EeReadyEeprom(dravo_hw* hw) {
    for (uint32_t i = 0; i < kEeReadyPolls; ++i) {
        EeShiftOut(hw, kEeSpiReadStatus, 8);
        const uint16_t status = EeShiftIn(hw, 8);
        if ((status & kEeSpiStatusBusy) == 0) return DRAVO_SUCCESS;
        dravo_usec_delay(kEeReadyPollDelayUs);
        // Ends this status command; without it the next opcode would be clocked into the old one.
        EeStandby(hw);
    }
    dravo_debug("dravo_ready_eeprom", "SPI EEPROM Status error\n");
    return DRAVO_ERR_EEPROM;
}

// On a part with 8 address bits, word 128 is byte 0x100: the address phase sends only 0x00 and the
// missing bit goes into the opcode, turning a read from 0x03 into 0x0B. This reaches up to word
// 255; parts with 16 address bits keep the plain opcode.
uint16_t EeSpiOpcode(dravo_hw* hw, uint16_t opcode, uint32_t word) {
    if (hw->eeprom.address_bits == 8 && word >= kEeSpiHighWords) opcode |= kEeSpiAddress8Bit8;
    return opcode;
}

// Issues a full read command for each word instead of one long sequential read, so the opcode's
// address bit is worked out anew for each word. The caller has checked the range.
int32_t EeReadBitBang(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    int32_t status = EeAcquireEeprom(hw);
    if (status != DRAVO_SUCCESS) return status;
    if (EeReadyEeprom(hw) != DRAVO_SUCCESS) {
        // From here on the EEPROM is held, so an early return has to release it first.
        EeReleaseEeprom(hw);
        return DRAVO_ERR_EEPROM;
    }
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t word = uint32_t{offset} + i;
        EeStandby(hw);
        EeShiftOut(hw, EeSpiOpcode(hw, kEeSpiRead, word), 8);
        EeShiftOut(hw, static_cast<uint16_t>(word * 2), hw->eeprom.address_bits);
        data[i] = EeSwap16(EeShiftIn(hw, 16));
    }
    EeReleaseEeprom(hw);
    return DRAVO_SUCCESS;
}

// Sends the words in bursts that end at page boundaries, each with its own write-enable, opcode
// and address. The caller has checked the range; words already burst out stay written if a later
// chunk fails.
int32_t EeWriteBitBang(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    int32_t status = EeAcquireEeprom(hw);
    if (status != DRAVO_SUCCESS) return status;
    if (EeReadyEeprom(hw) != DRAVO_SUCCESS) {
        EeReleaseEeprom(hw);
        return DRAVO_ERR_EEPROM;
    }
    // The boundary test below masks with page - 1, so a nonzero page size has to be a power of
    // two. 0 means not known.
    const uint32_t page = hw->eeprom.word_page_size;
    for (uint32_t i = 0; i < words;) {
        const uint32_t first = uint32_t{offset} + i;
        EeStandby(hw);
        // SPI EEPROMs drop the write enable after a completed write, so it is sent for each burst.
        // It must be a command of its own, closed by EeStandby, before the write opcode.
        EeShiftOut(hw, kEeSpiWriteEnable, 8);
        EeStandby(hw);
        EeShiftOut(hw, EeSpiOpcode(hw, kEeSpiWrite, first), 8);
        EeShiftOut(hw, static_cast<uint16_t>(first * 2), hw->eeprom.address_bits);
        while (i < words) {
            const uint32_t sent = uint32_t{offset} + i;
            EeShiftOut(hw, EeSwap16(data[i]), 16);
            ++i;
            // An unknown page size ends the burst after one word. Otherwise it ends with the last
            // word of a page, because the chip would wrap to the page start instead of going on:
            // with a page of 16 and offset 14, words 14 and 15 go out together and word 16 opens
            // the next burst.
            if (page == 0 || (sent & (page - 1)) + 1 == page) break;
        }
        // Deselecting the chip is what starts its internal write, and the fixed delay then gives
        // it time to finish before the next command, in place of polling the busy bit.
        EeStandby(hw);
        dravo_msec_delay(kEeBurstWriteDelayMs);
    }
    EeReleaseEeprom(hw);
    return DRAVO_SUCCESS;
}

// A bit-banged buffer access in chunks of at most 256 words, each under its own acquire, up to the
// first failing chunk.
int32_t EeInChunks(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data,
                   int32_t (*chunk_access)(dravo_hw*, uint16_t, uint16_t, uint16_t*)) {
    // A request of 600 words runs as 256, 256 and 88. A chunk may start in the middle of a page,
    // since EeWriteBitBang finds page ends from the absolute word address.
    for (uint32_t done = 0; done < words;) {
        const uint32_t left = words - done;
        const uint16_t chunk = static_cast<uint16_t>(left > kEeBitBangChunkWords ? kEeBitBangChunkWords : left);
        const int32_t status = chunk_access(hw, static_cast<uint16_t>(offset + done), chunk, data + done);
        if (status != DRAVO_SUCCESS) return status;
        done += chunk;
    }
    return DRAVO_SUCCESS;
}

// Argument checks shared by the buffer roads: no words, or a range that does not lie inside the EEPROM.
int32_t EeCheckRange(dravo_hw* hw, uint16_t offset, uint16_t words, const char* caller) {
    // No words is an argument error and a bad range an EEPROM error, so a caller can tell them
    // apart. The range sum is made in 32 bits: offset 0xFFF0 with 0x20 words gives 0x10010 rather
    // than wrapping to 0x10 and passing.
    if (words == 0) {
        dravo_debug(caller, "Invalid EEPROM words\n");
        return DRAVO_ERR_INVALID_ARGUMENT;
    }
    // The whole range is checked, not only its first word: a request running past the end would reach
    // words the EEPROM does not have (and on the write road, the next bank).
    if (uint32_t{offset} + words > hw->eeprom.word_size) {
        dravo_debug(caller, "Invalid EEPROM offset\n");
        return DRAVO_ERR_EEPROM;
    }
    return DRAVO_SUCCESS;
}

// Fits the device read to the signature of dravo_word_source, so the checksum walk needs no
// knowledge of the hardware. The context must be the dravo_hw pointer.
int32_t EeReadThroughSlot(void* context, uint16_t word, uint16_t* value) {
    return dravo_read_eeprom(static_cast<dravo_hw*>(context), word, value);
}

// One word of a section; a word past 0xFFFF cannot be addressed and fails as a read does.
int32_t EeSectionWord(const dravo_word_source* source, uint32_t word, uint16_t* value) {
    // Reached in the generic walk, which has no bound: a pointer of 0xFFF0 with length 0x20 runs
    // past 0xFFFF and makes the whole checksum fail instead of wrapping to word 0.
    if (word > 0xFFFF) return DRAVO_ERR_EEPROM;
    return source->read(source->context, static_cast<uint16_t>(word), value);
}

// The checksum walk of both layouts: words 0-0x3E, then the sections of the pointer words 0x3-0xE.
// With a bound (Tovik), pointers 0x4 and 0x5 are no section pointers and a section must end before
// the bound; without one (0), every section is summed as far as the words can be read.
int32_t EeChecksumWalk(const dravo_word_source* source, uint32_t bound) {
    uint16_t sum = 0;
    uint16_t word = 0;
    // Stops one short of word 0x3F, which holds the stored checksum itself. The pointer words are
    // part of this range and so are already counted here.
    for (uint16_t i = 0; i < DRAVO_EEPROM_CHECKSUM; ++i) {
        if (source->read(source->context, i, &word) != DRAVO_SUCCESS) return DRAVO_ERR_EEPROM;
        sum = static_cast<uint16_t>(sum + word);
    }
    for (uint16_t i = DRAVO_EEPROM_PTR_FIRST; i <= DRAVO_EEPROM_PTR_LAST; ++i) {
        if (bound != 0 && (i == 0x4 || i == 0x5)) continue;
        uint16_t pointer = 0;
        if (source->read(source->context, i, &pointer) != DRAVO_SUCCESS) return DRAVO_ERR_EEPROM;
        if (pointer == 0 || pointer == DRAVO_EEPROM_SECTION_ABSENT || (bound != 0 && pointer >= bound)) continue;
        uint16_t length = 0;
        // The word a pointer leads to is the section's length. It does not count itself and is not
        // added to the sum; only the `length` words after it are.
        if (source->read(source->context, pointer, &length) != DRAVO_SUCCESS) return DRAVO_ERR_EEPROM;
        if (length == 0 || length == DRAVO_EEPROM_SECTION_ABSENT) continue;
        // A section that does not fit is left out whole, not cut. With a bound of 0x400 and a
        // pointer of 0x3F0, length 0x0F ends at word 0x3FF and counts, while 0x10 would reach
        // 0x400 and is skipped.
        if (bound != 0 && uint32_t{pointer} + length >= bound) continue;  // ends at or past the end
        // The counter is 32 bits wide because a 16-bit one would wrap at 0xFFFF and might never
        // pass the end.
        for (uint32_t j = uint32_t{pointer} + 1; j <= uint32_t{pointer} + length; ++j) {
            if (EeSectionWord(source, j, &word) != DRAVO_SUCCESS) return DRAVO_ERR_EEPROM;
            sum = static_cast<uint16_t>(sum + word);
        }
    }
    // The result is what brings the sum to 0xBABA modulo 0x10000: a sum of 0x1234 gives 0xA886. It
    // lies in 0 to 0xFFFF, so a negative return can only be an error.
    return static_cast<uint16_t>(DRAVO_EEPROM_SUM - sum);
}

}  // namespace

int32_t dravo_checksum_walk_generic(const dravo_word_source* source) { return EeChecksumWalk(source, 0); }

// A word size of 0 (no EEPROM) leaves no section inside it: only words 0-0x3E count.
int32_t dravo_checksum_walk_Tovik(const dravo_word_source* source, uint16_t word_size) {
    // A bound of 0 would select the unbounded walk, so an empty EEPROM is passed as 1, which makes
    // each nonzero pointer count as out of range.
    return EeChecksumWalk(source, word_size == 0 ? 1 : word_size);
}

// Runs its body once: the type leaves UNINITIALIZED at the start, so the access functions can ask
// for the set-up on each call at little cost.
int32_t dravo_init_eeprom_params_generic(dravo_hw* hw) {
    if (hw->eeprom.type != DRAVO_EEPROM_UNINITIALIZED) return DRAVO_SUCCESS;
    hw->eeprom.type = DRAVO_EEPROM_NONE;
    hw->eeprom.semaphore_delay = 10;
    // 0 marks the page size as unknown, so bit-banged writes go one word per burst until a long
    // write has it detected.
    hw->eeprom.word_page_size = 0;
    const uint32_t eec = dravo_rd32(hw, EeEec(hw));
    if ((eec & DRAVO_EEC_PRES) != 0) {
        hw->eeprom.type = DRAVO_EEPROM_SPI;
        // A size code of 3 gives 64 << 3 = 512 words. The size is set only when the presence bit
        // is.
        hw->eeprom.word_size =
            static_cast<uint16_t>(DRAVO_EEPROM_WORD_SIZE_BASE << ((eec >> DRAVO_EEC_SIZE_SHIFT) & DRAVO_EEC_SIZE_MASK));
    }
    hw->eeprom.address_bits = (eec & DRAVO_EEC_ADDR16) != 0 ? 16 : 8;
    dravo_debug(__func__, "Eeprom params: type = %d, size = %d, address bits: %d\n", static_cast<int>(hw->eeprom.type), static_cast<int>(hw->eeprom.word_size),
                      static_cast<int>(hw->eeprom.address_bits));
    return DRAVO_SUCCESS;
}

// Anything other than DRAVO_EERD_POLL selects the write register. The caller must have the
// matching access under way, as this only waits for its done bit.
int32_t dravo_poll_eerd_eewr_done(dravo_hw* hw, uint32_t which) {
    const uint32_t reg = which == DRAVO_EERD_POLL ? DRAVO_EERD : DRAVO_EEWR;
    for (uint32_t i = 0; i < kEeEerdEewrPolls; ++i) {
        if ((dravo_rd32(hw, reg) & DRAVO_EE_RW_DONE) != 0) return DRAVO_SUCCESS;
        dravo_usec_delay(kEeEerdEewrPollDelayUs);
    }
    dravo_debug(__func__, "EEPROM read/write done polling timed out\n");
    return DRAVO_ERR_EEPROM;
}

int32_t dravo_read_eerd_generic(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    return dravo_read_eerd_buffer_generic(hw, offset, 1, data);
}

// Runs one command per word through EERD. When a word times out, those before it are already in
// `data`.
int32_t dravo_read_eerd_buffer_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    dravo_init_eeprom_params(hw);
    const int32_t status = EeCheckRange(hw, offset, words, __func__);
    if (status != DRAVO_SUCCESS) return status;
    for (uint32_t i = 0; i < words; ++i) {
        // The command for word 5 is (5 << 2) | 1 = 0x15.
        const uint32_t command = ((uint32_t{offset} + i) << DRAVO_EE_RW_ADDR_SHIFT) | DRAVO_EE_RW_START;
        dravo_wr32(hw, DRAVO_EERD, command);
        if (dravo_poll_eerd_eewr_done(hw, DRAVO_EERD_POLL) != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Eeprom read timed out\n");
            return DRAVO_ERR_EEPROM;
        }
        data[i] = static_cast<uint16_t>(dravo_rd32(hw, DRAVO_EERD) >> DRAVO_EE_RW_DATA_SHIFT);
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_write_eewr_generic(dravo_hw* hw, uint16_t offset, uint16_t data) {
    return dravo_write_eewr_buffer_generic(hw, offset, 1, &data);
}

// Needs no semaphore handshake of its own in this path; each word is one EEWR command, and a
// timeout leaves the earlier words written.
int32_t dravo_write_eewr_buffer_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    dravo_init_eeprom_params(hw);
    const int32_t status = EeCheckRange(hw, offset, words, __func__);
    if (status != DRAVO_SUCCESS) return status;
    for (uint32_t i = 0; i < words; ++i) {
        // Address, data and start bit go out in a single write: 0x1234 to word 5 is 0x12340015.
        const uint32_t command = ((uint32_t{offset} + i) << DRAVO_EE_RW_ADDR_SHIFT) |
                                 (uint32_t{data[i]} << DRAVO_EE_RW_DATA_SHIFT) | DRAVO_EE_RW_START;
        // Waits for a write that may still be running before the register is overwritten; the
        // second wait below covers the word just started.
        if (dravo_poll_eerd_eewr_done(hw, DRAVO_EEWR_POLL) != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Eeprom write EEWR timed out\n");
            return DRAVO_ERR_EEPROM;
        }
        dravo_wr32(hw, DRAVO_EEWR, command);
        if (dravo_poll_eerd_eewr_done(hw, DRAVO_EEWR_POLL) != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Eeprom write EEWR timed out\n");
            return DRAVO_ERR_EEPROM;
        }
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_read_eeprom_bit_bang_generic(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    dravo_init_eeprom_params(hw);
    if (offset >= hw->eeprom.word_size) return DRAVO_ERR_EEPROM;
    return EeReadBitBang(hw, offset, 1, data);
}

int32_t dravo_read_eeprom_buffer_bit_bang_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    dravo_init_eeprom_params(hw);
    if (words == 0) return DRAVO_ERR_INVALID_ARGUMENT;
    if (uint32_t{offset} + words > hw->eeprom.word_size) return DRAVO_ERR_EEPROM;
    return EeInChunks(hw, offset, words, data, EeReadBitBang);
}

int32_t dravo_write_eeprom_generic(dravo_hw* hw, uint16_t offset, uint16_t data) {
    dravo_init_eeprom_params(hw);
    if (offset >= hw->eeprom.word_size) return DRAVO_ERR_EEPROM;
    return EeWriteBitBang(hw, offset, 1, &data);
}

// The range is checked before the page-size probe, because the probe itself writes to the EEPROM.
int32_t dravo_write_eeprom_buffer_bit_bang_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    dravo_init_eeprom_params(hw);
    if (words == 0) return DRAVO_ERR_INVALID_ARGUMENT;
    if (uint32_t{offset} + words > hw->eeprom.word_size) return DRAVO_ERR_EEPROM;
    // The probe overwrites 128 words at `offset`, which is acceptable only because a longer
    // request then writes its own data over them. Shorter requests leave the page size unknown and
    // go out word by word.
    if (words > kEePageProbeWords && hw->eeprom.word_page_size == 0) {
        const int32_t status = dravo_detect_eeprom_page_size_generic(hw, offset);
        if (status != DRAVO_SUCCESS) return status;
    }
    return EeInChunks(hw, offset, words, data, EeWriteBitBang);
}

int32_t dravo_detect_eeprom_page_size_generic(dravo_hw* hw, uint16_t offset) {
    uint16_t probe[kEePageProbeWords];
    for (uint16_t i = 0; i < kEePageProbeWords; ++i) probe[i] = i;
    // With a page as large as the probe, the whole probe goes in one burst; the EEPROM wraps within
    // its own page, so the word left at the offset tells the page size.
    hw->eeprom.word_page_size = kEePageProbeWords;
    int32_t status = EeWriteBitBang(hw, offset, kEePageProbeWords, probe);
    if (status != DRAVO_SUCCESS) return status;
    // Back to unknown before the read, so that if it fails, later writes go out word by word.
    hw->eeprom.word_page_size = 0;
    uint16_t first = 0;
    status = EeReadBitBang(hw, offset, 1, &first);
    if (status != DRAVO_SUCCESS) return status;
    // With pages of 32 words and offset 0, the probe wraps and word 0 is last written with 96,
    // giving 128 - 96 = 32. If nothing wrapped, word 0 still holds 0 and the result is 128.
    hw->eeprom.word_page_size = static_cast<uint16_t>(kEePageProbeWords - first);
    dravo_debug(__func__, "Detected EEPROM page size = %d words.",
                      static_cast<int>(hw->eeprom.word_page_size));
    return DRAVO_SUCCESS;
}

int32_t dravo_calc_eeprom_checksum_generic(dravo_hw* hw) {
    const dravo_word_source source{EeReadThroughSlot, hw};
    const int32_t checksum = dravo_checksum_walk_generic(&source);
    if (checksum < 0) dravo_debug(__func__, "EEPROM read failed\n");
    return checksum;
}

// Compares the stored checksum with a fresh one from the calc_checksum slot. `checksum_val` may be
// null; otherwise it gets the calculated value on a mismatch too, but is left alone when a read
// fails.
int32_t dravo_validate_eeprom_checksum_generic(dravo_hw* hw, uint16_t* checksum_val) {
    uint16_t word = 0;
    // The value is not used: one read finds an EEPROM that does not answer before the long walk
    // starts.
    int32_t status = dravo_read_eeprom(hw, 0, &word);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM read failed\n");
        return status;
    }
    if (hw->eeprom.ops.calc_checksum == nullptr) return DRAVO_NOT_IMPLEMENTED;
    const int32_t checksum = hw->eeprom.ops.calc_checksum(hw);
    if (checksum < 0) return checksum;
    uint16_t stored = 0;
    status = dravo_read_eeprom(hw, DRAVO_EEPROM_CHECKSUM, &stored);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM read failed\n");
        return status;
    }
    if (checksum_val != nullptr) *checksum_val = static_cast<uint16_t>(checksum);
    return stored == static_cast<uint16_t>(checksum) ? DRAVO_SUCCESS : DRAVO_ERR_EEPROM_CHECKSUM;
}

// Recalculates the checksum and stores it in word 0x3F, to be called after other words were
// changed. Nothing is written if the test read or the calculation fails.
int32_t dravo_update_eeprom_checksum_generic(dravo_hw* hw) {
    uint16_t word = 0;
    const int32_t status = dravo_read_eeprom(hw, 0, &word);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM read failed\n");
        return status;
    }
    if (hw->eeprom.ops.calc_checksum == nullptr) return DRAVO_NOT_IMPLEMENTED;
    const int32_t checksum = hw->eeprom.ops.calc_checksum(hw);
    if (checksum < 0) return checksum;
    return dravo_write_eeprom(hw, DRAVO_EEPROM_CHECKSUM, static_cast<uint16_t>(checksum));
}

