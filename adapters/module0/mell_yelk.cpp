// The Yelk group: semaphores, NVM through the shadow RAM or the integrated memory, hardware init.
#include "mell_yelk.h"

#include "mell_api.h"
#include "mell_brindo.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"

namespace {

// Shares the NVM and PHY with firmware through a two-step lock, and serves NVM words from shadow
// RAM or from iNVM records. A hardware semaphore is held briefly while the lasting ownership bits
// in SW_FW_SYNC are changed. The parameter setup chooses the NVM path by whether flash is
// detected. Shadow RAM writes reach the flash when the checksum update commits them. Hardware init
// on a flashless part first retries the PLL, then goes on to the base init.
constexpr uint32_t kYelkEecd = 0x00010;
constexpr uint32_t kYelkSemaphoreDelayUs = 50;
// 200 tries with 5 ms after each give a busy resource about a second to come free.
constexpr uint32_t kYelkSwfwTries = 200;
constexpr uint32_t kYelkSwfwDelayMs = 5;
// With 5 us between polls, one word may take about half a second before its write is given up.
constexpr uint32_t kYelkSrwrPolls = 100000;
constexpr uint32_t kYelkSrwrDelayUs = 5;
constexpr uint32_t kYelkFlashUpdatePolls = 20000;
constexpr uint32_t kYelkFlashUpdateDelayUs = 5;
// The checksum sits in word 63, so the sum runs over words 0 to 62.
constexpr uint16_t kYelkChecksumWord = 63;
constexpr uint16_t kYelkLedWord = 4;
constexpr uint16_t kYelkLedSerdes = 0x0118;
constexpr uint16_t kYelkLedCopper = 0x0819;
constexpr uint32_t kYelkEemngctl = 0x01010;
constexpr uint32_t kYelkCfgDone0 = 0x00040000;
constexpr uint32_t kYelkCfgDonePolls = 100;

// iNVM records.
constexpr uint32_t kYelkInvmTypeMask = 0x7;
constexpr uint32_t kYelkInvmEnd = 0;
constexpr uint32_t kYelkInvmWordAutoload = 1;
constexpr uint32_t kYelkInvmRegisterAutoload = 2;
constexpr uint32_t kYelkInvmKeyBlock = 4;
// Both skips count the dwords after the record's first one; the scan loop's own increment steps
// over that one.
constexpr uint32_t kYelkInvmRegisterSkip = 1;
constexpr uint32_t kYelkInvmKeySkip = 8;

// The PLL retry.
constexpr uint32_t kYelkWakeUpControl = 0x05800;
constexpr uint32_t kYelkPhyPage = 22;
constexpr uint16_t kYelkPllPage = 0xFC;
constexpr uint32_t kYelkPllRegister = 14;
constexpr uint16_t kYelkPllUnconfigured = 0xFF;
constexpr uint8_t kYelkPllInvmWord = 0x0A;
constexpr uint16_t kYelkPllDefaultWord = 0x202F;
constexpr uint32_t kYelkPllAutoloadAddress = 0xA0;  // word 0x0A in bits 7:4
constexpr uint16_t kYelkPllWorkaround = 0x10;
constexpr uint32_t kYelkPllTries = 5;
constexpr uint32_t kYelkPciPmcsr = 0x44;
constexpr uint16_t kYelkPciD3 = 0x3;
constexpr uint32_t kYelkCtrlPhyReset = 0x80000000;
constexpr uint32_t kYelkCtrlExtPhyPowerDown = 0x140000;

}  // namespace

// ---- semaphores ----

namespace {

// Up to `tries` reads of the software semaphore, 50 us after each that shows SMBI; true when clear.
bool YelkSmbiCleared(mell_hw* hw, uint32_t tries) {
    // Zero tries return false without reading the register.
    for (uint32_t i = 0; i < tries; ++i) {
        if ((mell_read_reg(hw, MELL_SWSM) & MELL_SWSM_SMBI) == 0) return true;
        mell_usec_delay(kYelkSemaphoreDelayUs);
    }
    return false;
}

}  // namespace

// The hardware semaphore with one forced clear of SMBI; `tries` reads each stage. The Frusk group
// logs the SMBI failure as two lines.
mell_result mell_get_hw_semaphore_tries(mell_hw* hw, uint32_t tries, uint8_t* clear_allowed, bool two_lines,
                                        const char* caller) {
    if (!YelkSmbiCleared(hw, tries)) {
        bool cleared = false;
        // The flag lives with the caller and is cleared here, so a stale SMBI is forced free once
        // and later failures are reported at once.
        if (*clear_allowed != 0) {
            *clear_allowed = 0;
            mell_put_hw_semaphore_generic(hw);
            cleared = YelkSmbiCleared(hw, tries);
        }
        if (!cleared) {
            if (two_lines) {
                mell_debug(caller, "Driver can't access device -\n");
                mell_debug(caller, "SMBI bit is set.\n");
            } else {
                mell_debug(caller, "Driver can't access device - SMBI bit is set.\n");
            }
            return MELL_ERR_NVM;
        }
    }
    for (uint32_t i = 0; i < tries; ++i) {
        // The bit is requested by writing it and counts as owned only if it reads back set, so the
        // second read decides.
        mell_write_reg(hw, MELL_SWSM, mell_read_reg(hw, MELL_SWSM) | MELL_SWSM_SWESMBI);
        if ((mell_read_reg(hw, MELL_SWSM) & MELL_SWSM_SWESMBI) != 0) return MELL_SUCCESS;
        mell_usec_delay(kYelkSemaphoreDelayUs);
    }
    // Gives back what the first stage obtained, so that a failed attempt does not block the next
    // one.
    mell_put_hw_semaphore_generic(hw);
    mell_debug(caller, "Driver can't access the NVM\n");
    return MELL_ERR_NVM;
}

mell_result mell_get_hw_semaphore_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The tries grow with the NVM size, and the added one guarantees an attempt when word_size is
    // 0.
    return mell_get_hw_semaphore_tries(hw, uint32_t{hw->nvm.word_size} + 1,
                                       &hw->device_specific.brindo.semaphore_clear_allowed, false, __func__);
}

// Ownership is a bit in SW_FW_SYNC, and the hardware semaphore guards just the read and write of
// that register. The caller keeps the resource after the semaphore is released and must end with
// mell_release_swfw_sync_with.
mell_result mell_acquire_swfw_sync_with(mell_hw* hw, uint16_t mask, mell_result (*get_hw_semaphore)(mell_hw*),
                                        const char* caller) {
    const uint32_t software = mask;
    // Firmware's bits lie 16 above the software ones: mask 0x2 is free only when both 0x2 and
    // 0x20000 are clear.
    const uint32_t firmware = static_cast<uint32_t>(mask) << 16;
    for (uint32_t i = 0; i < kYelkSwfwTries; ++i) {
        // A semaphore failure ends the attempt at once; the retries are for a resource that is in
        // use.
        if (get_hw_semaphore(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC;
        const uint32_t sync = mell_read_reg(hw, MELL_SW_FW_SYNC);
        if ((sync & (software | firmware)) == 0) {
            mell_write_reg(hw, MELL_SW_FW_SYNC, sync | software);
            mell_put_hw_semaphore_generic(hw);
            return MELL_SUCCESS;
        }
        // Dropped before the wait, because the present owner needs the semaphore to clear its
        // bits.
        mell_put_hw_semaphore_generic(hw);
        mell_msec_delay(kYelkSwfwDelayMs);
    }
    mell_debug(caller, "Driver can't access resource, SW_FW_SYNC timeout.\n");
    return MELL_ERR_SWFW_SYNC;
}

void mell_release_swfw_sync_with(mell_hw* hw, uint16_t mask, mell_result (*get_hw_semaphore)(mell_hw*),
                                 uint32_t tries, bool clear_anyway, const char* caller) {
    bool locked = false;
    // Stops at the first success, since a second acquisition would contend with the one already
    // held.
    for (uint32_t i = 0; i < tries && !locked; ++i) locked = get_hw_semaphore(hw) == MELL_SUCCESS;
    if (!locked) {
        mell_debug(caller, "Failed to release SW_FW_SYNC.\n");
        // With clear_anyway unset, the ownership bits stay as they are when the semaphore cannot
        // be taken.
        if (!clear_anyway) return;
    }
    // Clears the software bits alone; firmware's bits in the upper half are written back as read.
    mell_write_reg(hw, MELL_SW_FW_SYNC, mell_read_reg(hw, MELL_SW_FW_SYNC) & ~uint32_t{mask});
    // Released only if it was taken here, as it could otherwise belong to someone else.
    if (locked) mell_put_hw_semaphore_generic(hw);
}

mell_result mell_acquire_swfw_sync_yelk(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    return mell_acquire_swfw_sync_with(hw, mask, mell_get_hw_semaphore_yelk, __func__);
}

void mell_release_swfw_sync_yelk(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    // Clears the bits even after 200 failed tries, since leaving them set would make later
    // acquisitions of this resource time out.
    mell_release_swfw_sync_with(hw, mask, mell_get_hw_semaphore_yelk, kYelkSwfwTries, true, __func__);
}

mell_result mell_acquire_nvm_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_acquire_swfw_sync_yelk(hw, MELL_SWFW_NVM);
}

void mell_release_nvm_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_release_swfw_sync_yelk(hw, MELL_SWFW_NVM);
}

// ---- shadow RAM ----

namespace {

using YelkWordsFn = mell_result (*)(mell_hw*, uint16_t, uint16_t, uint16_t*);

// Moves `words` in chunks of at most 512, each under the NVM lock (13 when it cannot be taken).
mell_result YelkChunked(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data, YelkWordsFn move) {
    // This is the result for zero words, where no lock is taken.
    mell_result ret = MELL_SUCCESS;
    for (uint32_t i = 0; i < words; i += MELL_NVM_CHUNK_WORDS) {
        // 1200 words go as chunks of 512, 512 and 176.
        const uint32_t count = words - i < MELL_NVM_CHUNK_WORDS ? words - i : MELL_NVM_CHUNK_WORDS;
        // A failure here or in a later chunk leaves the earlier chunks already moved.
        if (hw->nvm.ops.acquire(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC_LOCK;
        // The move function runs with the lock held, so it must not take the lock itself.
        ret = move(hw, static_cast<uint16_t>(offset + i), static_cast<uint16_t>(count), data + i);
        // Released between chunks so that a long transfer lets other users of the NVM in.
        hw->nvm.ops.release(hw);
        if (ret != MELL_SUCCESS) break;
    }
    return ret;
}

}  // namespace

mell_result mell_read_nvm_srrd_yelk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    return YelkChunked(hw, offset, words, data, mell_read_nvm_eerd);
}

// Changes the shadow RAM only; mell_update_nvm_checksum_yelk has to follow for the flash to get
// the words.
mell_result mell_write_nvm_srwr_yelk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    return YelkChunked(hw, offset, words, data, mell_write_nvm_srwr);
}

// Takes no lock, so callers hold the NVM lock around it. On a timeout the words before the failing
// one stay written.
mell_result mell_write_nvm_srwr(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    const uint32_t size = hw->nvm.word_size;
    // offset is tested first so that the subtraction cannot wrap. With 64 words, offset 60 allows
    // 4 words and rejects 5.
    if (offset >= size || words == 0 || words > size - offset) {
        mell_debug(__func__, "nvm parameter(s) out of bounds\n");
        return MELL_ERR_NVM;
    }
    for (uint32_t i = 0; i < words; ++i) {
        // Data, address and the start bit go in one write, so each word is a single complete
        // command.
        mell_write_reg(hw, MELL_SRWR,
                       (uint32_t{data[i]} << MELL_NVM_RW_DATA_SHIFT) | ((offset + i) << MELL_NVM_RW_ADDR_SHIFT) |
                           MELL_NVM_RW_START);
        bool done = false;
        for (uint32_t k = 0; k < kYelkSrwrPolls && !done; ++k) {
            done = (mell_read_reg(hw, MELL_SRWR) & MELL_NVM_RW_DONE) != 0;
            if (!done) mell_usec_delay(kYelkSrwrDelayUs);
        }
        if (!done) {
            mell_debug(__func__, "Shadow RAM write EEWR timed out\n");
            return MELL_ERR_NVM;
        }
    }
    return MELL_SUCCESS;
}

// ---- checksum and flash commit ----

mell_result mell_validate_nvm_checksum_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->nvm.ops.acquire(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC_LOCK;
    // The lock is held: the read slot reads the shadow RAM directly for the duration.
    const YelkWordsFn saved = hw->nvm.ops.read;
    // The usual read takes the NVM lock itself and would time out on the bit this method already
    // holds.
    hw->nvm.ops.read = mell_read_nvm_eerd;
    const mell_result ret = mell_validate_nvm_checksum_generic(hw);
    // Restored before the lock is released and whatever the result was, so later reads lock again.
    hw->nvm.ops.read = saved;
    hw->nvm.ops.release(hw);
    return ret;
}

mell_result mell_update_shadow_checksum(mell_hw* hw, const char* caller, const char* read_error) {
    uint16_t word = 0;
    // A trial read whose value is not used; it ends the update before the lock and the 63 reads
    // when the NVM does not answer.
    mell_result ret = mell_read_nvm_eerd(hw, 0, 1, &word);
    if (ret != MELL_SUCCESS) {
        mell_debug(caller, "EEPROM read failed\n");
        return ret;
    }
    if (hw->nvm.ops.acquire(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC_LOCK;
    uint16_t sum = 0;
    for (uint16_t i = 0; i < kYelkChecksumWord; ++i) {
        // Reads directly rather than through the read slot, because the lock is already held here.
        ret = mell_read_nvm_eerd(hw, i, 1, &word);
        if (ret != MELL_SUCCESS) {
            hw->nvm.ops.release(hw);
            mell_debug(caller, "%s", read_error);
            return ret;
        }
        sum = static_cast<uint16_t>(sum + word);
    }
    // Makes words 0 to 63 add up to MELL_NVM_SUM modulo 65536. If the sum is one above
    // MELL_NVM_SUM, the checksum is 0xFFFF.
    uint16_t checksum = static_cast<uint16_t>(MELL_NVM_SUM - sum);
    ret = mell_write_nvm_srwr(hw, kYelkChecksumWord, 1, &checksum);
    hw->nvm.ops.release(hw);
    if (ret != MELL_SUCCESS) mell_debug(caller, "NVM Write Error while updating checksum.\n");
    return ret;
}

mell_result mell_update_nvm_checksum_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_update_shadow_checksum(hw, __func__, "NVM Read Error while updating checksum.\n");
    // The flash is committed only after a good checksum write, so a failed update leaves the old
    // flash contents.
    return ret != MELL_SUCCESS ? ret : mell_update_flash_yelk(hw);
}

// Waits up to about 100 ms, 20000 polls of 5 us, and leaves the logging of a timeout to its
// caller.
mell_result mell_pool_flash_update_done_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kYelkFlashUpdatePolls; ++i) {
        if ((mell_read_reg(hw, kYelkEecd) & MELL_EECD_FLUDONE) != 0) return MELL_SUCCESS;
        mell_usec_delay(kYelkFlashUpdateDelayUs);
    }
    return MELL_ERR_NVM;
}

mell_result mell_update_flash_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // An earlier commit must be finished before a new one is requested; the second wait below
    // covers the new one.
    if (mell_pool_flash_update_done_yelk(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Flash update time out\n");
        return MELL_ERR_NVM;
    }
    mell_write_reg(hw, kYelkEecd, mell_read_reg(hw, kYelkEecd) | MELL_EECD_FLUPD);
    if (mell_pool_flash_update_done_yelk(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Flash update time out\n");
        return MELL_ERR_NVM;
    }
    mell_debug(__func__, "Flash update complete\n");
    return MELL_SUCCESS;
}

bool mell_get_flash_presence_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return (mell_read_reg(hw, kYelkEecd) & MELL_EECD_FLASH_DETECTED) != 0;
}

mell_result mell_valid_led_default_yelk(mell_hw* hw, uint16_t* data) {
    MELL_DEBUGFUNC();
    // A failed read is turned into the blank value, so it takes the default below instead of
    // failing LED setup.
    if (hw->nvm.ops.read(hw, kYelkLedWord, 1, data) != MELL_SUCCESS) *data = 0xFFFF;
    // 0 and 0xFFFF both count as unprogrammed, and the default then depends on the media type.
    if (*data == 0 || *data == 0xFFFF) {
        *data = hw->phy.media_type == mell_media_type_internal_serdes ? kYelkLedSerdes : kYelkLedCopper;
    }
    return MELL_SUCCESS;
}

mell_result mell_get_cfg_done_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kYelkCfgDonePolls; ++i) {
        if ((mell_read_reg(hw, kYelkEemngctl) & kYelkCfgDone0) != 0) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__, "MNG configuration cycle has not completed.\n");
    // A timeout after about 100 ms is logged but still reported as success, so callers carry on
    // without the configuration.
    return MELL_SUCCESS;
}

// ---- iNVM ----

mell_result mell_find_invm_word(const uint32_t* dwords, uint32_t count, uint8_t address, uint16_t* data) {
    // Walks the records from the start and takes the first match, leaving data untouched when
    // there is none. Stepping over payload dwords matters because their low bits could pass for a
    // record type.
    for (uint32_t i = 0; i < count && i < MELL_INVM_SIZE; ++i) {
        const uint32_t record = dwords[i];
        const uint32_t type = record & kYelkInvmTypeMask;
        // Type 0 marks the end of the used records, so nothing after it is searched.
        if (type == kYelkInvmEnd) break;
        if (type == kYelkInvmWordAutoload) {
            // The address is in bits 15:9 and the value in bits 31:16: record 0x12341401 has type
            // 1, address 0x0A and value 0x1234.
            if (((record >> 9) & 0x7F) == address) {
                *data = static_cast<uint16_t>(record >> 16);
                return MELL_SUCCESS;
            }
        } else if (type == kYelkInvmRegisterAutoload) {
            i += kYelkInvmRegisterSkip;
        } else if (type == kYelkInvmKeyBlock) {
            i += kYelkInvmKeySkip;
        }
    }
    return MELL_ERR_INVM_VALUE_NOT_FOUND;
}

namespace {

// Takes a copy of the whole memory, one register every 4 bytes, so the search and the version
// decoder work on plain arrays.
void YelkReadInvm(mell_hw* hw, uint32_t (&dwords)[MELL_INVM_SIZE]) {
    for (uint32_t i = 0; i < MELL_INVM_SIZE; ++i) dwords[i] = mell_read_reg(hw, MELL_INVM_DATA + 4 * i);
}

}  // namespace

mell_result mell_read_invm_word_yelk(mell_hw* hw, uint8_t address, uint16_t* data) {
    MELL_DEBUGFUNC();
    uint32_t dwords[MELL_INVM_SIZE];
    YelkReadInvm(hw, dwords);
    const mell_result ret = mell_find_invm_word(dwords, MELL_INVM_SIZE, address, data);
    if (ret == MELL_SUCCESS) {
        mell_debug(__func__, "Read INVM Word 0x%02x = %x\n", address, *data);
    } else {
        mell_debug(__func__, "Requested word 0x%02x not found in OTP\n", address);
    }
    return ret;
}

// Makes iNVM look like a word-addressed NVM. Address words come from the records, ID words from
// the hw fields, and a few others from the records with a default behind them.
mell_result mell_read_invm_yelk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    struct Default {
        uint16_t word;
        uint16_t value;
    };
    // Fallbacks for words the records may lack: a missing word 0x1C reads as 0x0184.
    static constexpr Default kDefaults[] = {
        {0x04, 0xFFFF}, {0x0F, 0x7243}, {0x13, 0x00C1}, {0x1C, 0x0184}, {0x1F, 0x200C}};
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t word = uint32_t{offset} + i;
        uint16_t* out = data + i;
        switch (word) {
            case 0x00:
            case 0x01:
            case 0x02: {
                const mell_result ret = mell_read_invm_word_yelk(hw, static_cast<uint8_t>(word), out);
                // A MAC address word has no default, so its absence ends the read, with later
                // words left unfilled.
                if (ret != MELL_SUCCESS) {
                    mell_debug(__func__, "MAC Addr not found in iNVM\n");
                    return ret;
                }
                break;
            }
            // Words 0x0B to 0x0E come from the IDs already held in hw, without searching the
            // records.
            case 0x0B: *out = hw->subsystem_device_id; break;
            case 0x0C: *out = hw->subsystem_vendor_id; break;
            case 0x0D: *out = hw->device_id; break;
            case 0x0E: *out = hw->vendor_id; break;
            default: {
                const Default* found = nullptr;
                for (const Default& row : kDefaults) {
                    if (row.word == word) found = &row;
                }
                // A word outside the table reads as 0xFFFF and does not fail the call, so a range
                // may span unmapped words.
                if (found == nullptr) {
                    mell_debug(__func__, "NVM word 0x%02x is not mapped.\n", word);
                    *out = 0xFFFF;
                } else if (mell_read_invm_word_yelk(hw, static_cast<uint8_t>(word), out) != MELL_SUCCESS) {
                    *out = found->value;
                }
                break;
            }
        }
    }
    return MELL_SUCCESS;
}

// Scans the version and the image type separately, both from the top down, so the highest used
// record decides. The two share dwords but not bits, and each may stop at a different place.
mell_result mell_decode_invm_version(const uint32_t (&dwords)[MELL_INVM_SIZE], mell_nvm_version* version) {
    auto field = [](uint32_t value, uint32_t shift, uint32_t bits) { return (value >> shift) & ((1u << bits) - 1); };
    mell_result status = MELL_ERR_INVM_VALUE_NOT_FOUND;
    // The version: records from dword 61 down to dword 1, each with the dword after it.
    for (uint32_t i = 1; i <= 61; ++i) {
        // i = 1 pairs dwords 61 and 62, and i = 61 pairs dwords 1 and 2, so both indexes stay
        // inside the array.
        const uint32_t r = dwords[62 - i];
        const uint32_t n = dwords[63 - i];
        // One dword has room for two versions, in bits 12:3 and 22:13; the low two bits help tell
        // whether it is in use.
        const uint32_t first = field(r, 3, 10), second = field(r, 13, 10), low = r & 0x3;
        uint32_t value = 0;
        bool found = true;
        if (i == 1 && first == 0) {
            value = 0;
        } else if (i == 1 && second == 0) {
            value = first;
        } else if ((first == 0 && low == 0) || (i > 1 && low != 0)) {
            // This dword holds no version, so the newest is the second field of the dword above
            // it.
            value = field(n, 13, 10);
        } else if (second == 0 && low == 0) {
            // The first field is filled and the second is empty, so the first is the newest.
            value = first;
        } else {
            found = false;
        }
        if (found) {
            // Major is bits 9:4 and minor bits 3:0: the value 0x123 gives major 18 and minor 3.
            version->invm_major = static_cast<uint8_t>(field(value, 4, 6));
            version->invm_minor = static_cast<uint8_t>(value & 0xF);
            status = MELL_SUCCESS;
            break;
        }
    }
    // The image type, in bits 28:23, is looked for even if no version was found, and finding it
    // makes the call succeed.
    for (uint32_t i = 1; i <= 61; ++i) {
        const uint32_t r = dwords[62 - i];
        const uint32_t n = dwords[63 - i];
        const uint32_t image = field(r, 23, 6), low = r & 0x3;
        if (i == 1 && image == 0) {
            version->invm_image_type = 0;
            return MELL_SUCCESS;
        }
        if ((low == 0 && image == 0) || (i > 1 && low != 0)) {
            version->invm_image_type = static_cast<uint8_t>(field(n, 23, 6));
            return MELL_SUCCESS;
        }
    }
    // Reached when no image type was found; the result then rests on the version scan alone.
    return status;
}

mell_result mell_read_invm_version(mell_hw* hw, mell_nvm_version* version) {
    MELL_DEBUGFUNC();
    uint32_t dwords[MELL_INVM_SIZE];
    YelkReadInvm(hw, dwords);
    return mell_decode_invm_version(dwords, version);
}

// ---- parameters and hardware init ----


// A flashless part has nothing to write, validate or commit: the operations say so instead of
// reporting a success that did nothing.
mell_result mell_write_nvm_flashless(mell_hw* /*hw*/, uint16_t /*offset*/, uint16_t /*words*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_ERR_NOT_SUPPORTED;
}

mell_result mell_checksum_flashless(mell_hw* /*hw*/) {
    MELL_DEBUGFUNC();
    return MELL_ERR_NOT_SUPPORTED;
}

mell_result mell_init_nvm_params_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Runs first so that the slots set below replace its choices. Its result is returned at the
    // end, and the slots are set even if it failed.
    const mell_result ret = mell_init_nvm_params_brindo(hw);
    hw->nvm.ops.acquire = mell_acquire_nvm_yelk;
    hw->nvm.ops.release = mell_release_nvm_yelk;
    hw->nvm.ops.valid_led_default = mell_valid_led_default_yelk;
    // Decides the whole NVM path: with flash, reads and writes go to the shadow RAM; without it,
    // reads come from iNVM and the rest report that they are not supported.
    if (mell_get_flash_presence_yelk(hw)) {
        hw->nvm.type = mell_nvm_flash_hw;
        hw->nvm.ops.read = mell_read_nvm_srrd_yelk;
        hw->nvm.ops.write = mell_write_nvm_srwr_yelk;
        hw->nvm.ops.validate_checksum = mell_validate_nvm_checksum_yelk;
        hw->nvm.ops.update_checksum = mell_update_nvm_checksum_yelk;
    } else {
        hw->nvm.type = mell_nvm_invm;
        hw->nvm.ops.read = mell_read_invm_yelk;
        hw->nvm.ops.write = mell_write_nvm_flashless;
        hw->nvm.ops.validate_checksum = mell_checksum_flashless;
        hw->nvm.ops.update_checksum = mell_checksum_flashless;
    }
    return ret;
}

mell_result mell_init_mac_params_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Must come before the assignments, which override the hardware init and the two lock
    // operations.
    const mell_result ret = mell_init_mac_params_brindo(hw);
    hw->mac.ops.init_hw = mell_init_hw_yelk;
    hw->mac.ops.acquire_swfw_sync = mell_acquire_swfw_sync_yelk;
    hw->mac.ops.release_swfw_sync = mell_release_swfw_sync_yelk;
    return ret;
}

void mell_init_function_pointers_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Installs the shared group first; the two initialisers below then take the place of its own.
    mell_init_function_pointers_brindo(hw);
    hw->mac.ops.init_mac_params = mell_init_mac_params_yelk;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_yelk;
}

// Checks whether the PHY's PLL is configured and, if not, resets the PHY and passes the device
// through D3 with a changed autoload word, up to five times. A pass that finds the PLL configured
// ends the loop before any reset.
mell_result mell_pll_lock_retry_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.acquire != nullptr && hw->phy.ops.acquire(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC;
    // Both registers are saved because the retry changes them; they are written back from these
    // copies.
    const uint32_t wuc = mell_read_reg(hw, kYelkWakeUpControl);
    const uint32_t mdicnfg = mell_read_reg(hw, MELL_MDICNFG);
    // Points MDIO at the internal PHY while the PLL is examined; the saved setting returns after
    // the loop on success and failure alike.
    mell_write_reg(hw, MELL_MDICNFG, mdicnfg & ~MELL_MDIO_EXTERNAL);
    uint16_t word = 0;
    if (mell_read_invm_word_yelk(hw, kYelkPllInvmWord, &word) != MELL_SUCCESS) word = kYelkPllDefaultWord;
    mell_result ret = MELL_ERR_PHY;
    for (uint32_t i = 0; i < kYelkPllTries; ++i) {
        uint16_t value = 0;
        (void)mell_write_phy_reg_mdic(hw, kYelkPhyPage, kYelkPllPage);
        mell_usec_delay(20);
        (void)mell_read_phy_reg_mdic(hw, kYelkPllRegister, &value);
        mell_usec_delay(20);
        (void)mell_write_phy_reg_mdic(hw, kYelkPhyPage, 0);
        // A low byte of 0xFF means unconfigured. The page was already set back to 0 above, so
        // leaving the loop here does not strand the PHY on the PLL page.
        if ((value & 0xFF) != kYelkPllUnconfigured) {
            ret = MELL_SUCCESS;
            break;
        }
        mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | kYelkCtrlPhyReset);
        mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) | kYelkCtrlExtPhyPowerDown);
        // Wake-up control is zero during the D3 pass and gets its saved value back at the end of
        // the attempt.
        mell_write_reg(hw, kYelkWakeUpControl, 0);
        // With the default word, 0x202F | 0x10 is 0x203F, so the register receives 0x203F00A0.
        mell_write_reg(hw, MELL_AUTOLOAD, (uint32_t{static_cast<uint16_t>(word | kYelkPllWorkaround)} << 16) |
                                              kYelkPllAutoloadAddress);
        // A pass through D3 loads the workaround word.
        uint16_t pm = 0;
        // Read first so that the power-state bits can be changed without disturbing the rest of
        // the register.
        mell_read_pci_config_word(hw, kYelkPciPmcsr, &pm);
        pm = static_cast<uint16_t>(pm | kYelkPciD3);
        mell_write_pci_config_word(hw, kYelkPciPmcsr, &pm);
        mell_msec_delay(1);
        // Clearing both state bits brings the device back to D0 after 1 ms.
        pm = static_cast<uint16_t>(pm & ~kYelkPciD3);
        mell_write_pci_config_word(hw, kYelkPciPmcsr, &pm);
        // Puts the unchanged word back, 0x202F00A0 for the default, so the workaround bit does not
        // stay in the autoload value.
        mell_write_reg(hw, MELL_AUTOLOAD, (uint32_t{word} << 16) | kYelkPllAutoloadAddress);
        mell_write_reg(hw, kYelkWakeUpControl, wuc);
    }
    mell_write_reg(hw, MELL_MDICNFG, mdicnfg);
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return ret;
}

mell_result mell_init_hw_yelk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Flashless parts alone go through the PLL check, and a PLL that stays unconfigured stops the
    // init before the base step.
    if (!mell_get_flash_presence_yelk(hw)) {
        const mell_result ret = mell_pll_lock_retry_yelk(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    hw->phy.ops.get_cfg_done = mell_get_cfg_done_yelk;
    // An LED failure is only logged, as it should not keep the device from coming up.
    if (hw->mac.ops.id_led_init != nullptr && hw->mac.ops.id_led_init(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Error initializing identification LED\n");
    }
    return mell_init_hw_base(hw);
}
