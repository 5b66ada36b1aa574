// The 40G shared code's NVM layer: the NVM record read at initialisation, ownership of the
// firmware's NVM resource, shadow-RAM reads by the control register or by admin command, shadow-RAM
// writes by admin command, and the shadow-RAM software checksum.
#include "brak_nvm.h"

#include <algorithm>
#include <bit>

#include "brak_common.h"
#include "brak_osdep.h"
#include "kop.h"

// Shadow-RAM words cross to and from the firmware as they lie in memory: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// The size code sits in bits 5-7 of the register; a register value of 0xA0 gives code 5.
constexpr uint32_t kSizeCodeShift = 5;
constexpr uint32_t kSizeCodeMask = 0x7;
// The size at code 0, doubled by each further step: code 5 gives 512 << 5 = 16,384 words.
constexpr uint32_t kMinimumSrWords = 512;
constexpr uint32_t kFlashLocked = 0x40;
constexpr uint32_t kNvmTimeoutMs = 18000;
constexpr uint32_t kSrctlDone = 0x80000000;
constexpr uint32_t kSrctlStart = 0x40000000;
// A 16-bit word offset shifted by 14 fills bits 14-29, just below the start bit, so no offset can
// disturb the start or done bit.
constexpr uint32_t kSrctlAddressShift = 14;
// With the 5 us pause this allows at least 500 ms for one wait on the done bit.
constexpr uint32_t kSrctlPolls = 100000;
constexpr uint32_t kSrctlPollUs = 5;
constexpr uint32_t kAcquirePollMs = 10;
constexpr uint32_t kAcquireRetryMs = 10;
// One less than 18,000,000 because the acquire loop continues while the elapsed time is less than
// or equal to it.
constexpr uint64_t kAcquireBudgetUs = 17999999;  // 18 s of the timer
constexpr uint32_t kReleaseResendMs = 1;
// Must hold one whole sector of 16-bit words, since the checksum reads a sector at a time into a
// buffer of this size.
constexpr uint32_t kChecksumBufferBytes = 4096;
constexpr uint32_t kPointerBit = 0x8000;
constexpr uint32_t kAllMessages = 0xFFFFFFFF;

// How far the free-running timer moved from one reading to the next, allowing for one wrap.
uint64_t TimerAdvance(uint32_t last, uint32_t now) {
    // A reading lower than the last one is taken as a wrap, and the run up to 0xFFFFFFFF is added
    // to the new reading. A second wrap would go unseen, but a 32-bit microsecond counter needs
    // about 71 minutes per turn, far beyond the 18 s measured here.
    return now >= last ? uint64_t{now} - last : uint64_t{0xFFFFFFFF} - last + now;
}

// ---- the firmware's NVM commands (every NVM read and update keeps its written-back descriptor) ----

int32_t RequestNvm(brak_hw* hw, uint16_t access, uint64_t* time_left) {
    return brak_aq_request_resource(hw, BRAK_NVM_RESOURCE_ID, access, 0, time_left, nullptr);
}

// The status goes back to the caller because brak_release_nvm resends on a timeout.
int32_t ReleaseNvmResource(brak_hw* hw) { return brak_aq_release_resource(hw, BRAK_NVM_RESOURCE_ID, 0, nullptr); }

int32_t ReadNvmCommand(brak_hw* hw, uint8_t module_pointer, uint32_t byte_offset, uint16_t bytes, void* data,
                       bool last_command) {
    brak_aq_send_options options{};
    // The written-back descriptor lives in the hardware record, not on this stack frame, so it can
    // be examined after the call. Reads and updates share the one slot, so it shows just the
    // latest command.
    options.wb_desc = &hw->nvm_wb_desc;
    // From here on offset and length are in bytes; the callers convert from words.
    return brak_aq_read_nvm(hw, module_pointer, byte_offset, bytes, data, last_command, &options);
}

int32_t UpdateNvmCommand(brak_hw* hw, uint8_t module_pointer, uint32_t byte_offset, uint16_t bytes, void* data,
                         bool last_command) {
    brak_aq_send_options options{};
    options.wb_desc = &hw->nvm_wb_desc;
    return brak_aq_update_nvm(hw, module_pointer, byte_offset, bytes, data, last_command, 0, &options);
}

// ---- the control-register road ----

// Polled twice for every shadow-RAM word: kept in its caller.
[[gnu::always_inline]] inline int32_t brak_poll_sr_srctl_done_bit(brak_hw* hw) {
    // The bit is tested before the first pause, so a controller that is already done costs one
    // register read and no delay.
    for (uint32_t polls = 0; polls < kSrctlPolls; ++polls) {
        if ((brak_rd32(hw, BRAK_GLNVM_SRCTL) & kSrctlDone) != 0) return BRAK_SUCCESS;
        brak_usec_delay(kSrctlPollUs);
    }
    brak_debug_print(hw, 0, "Done bit in GLNVM_SRCTL not set");
    return BRAK_ERR_TIMEOUT;
}

// The count is both input and output: on failure it becomes the number of words read before the
// failing one. If the fourth of ten words fails, it returns 3 and the first three entries of data
// are valid. A count of zero touches no register and succeeds.
int32_t ReadBufferSrctl(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    for (uint32_t i = 0; i < *words; ++i) {
        // Each word is checked against the shadow-RAM size inside the call, so a range running
        // past the end fails at the first word beyond it.
        const int32_t status = brak_read_nvm_word_srctl(hw, static_cast<uint16_t>(offset + i), &data[i]);
        if (status != BRAK_SUCCESS) {
            *words = static_cast<uint16_t>(i);
            return status;
        }
    }
    return BRAK_SUCCESS;
}

// ---- the admin-command road: one command per sector at most ----

int32_t ReadBufferAq(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    // Copied first, because the caller's count is overwritten with the number of words actually
    // read.
    const uint32_t wanted = *words;
    // Held in 32 bits so that a position beyond 65,535 does not wrap to the start; the size check
    // in brak_read_nvm_aq then refuses it.
    uint32_t at = offset;
    uint32_t done = 0;
    int32_t status = BRAK_SUCCESS;
    do {
        // The first piece runs just to the end of its sector, and later ones start on a boundary.
        // With 2048-word sectors, 3000 words from offset 2000 go out as 48, 2048 and 904 words.
        const uint32_t in_sector = BRAK_SR_SECTOR_SIZE_IN_WORDS - at % BRAK_SR_SECTOR_SIZE_IN_WORDS;
        const uint32_t piece = std::min(wanted - done, in_sector);
        // Set for the final piece alone, so the firmware sees the whole series as one operation
        // that ends there.
        const bool last = done + piece >= wanted;
        status = brak_read_nvm_aq(hw, 0, at, static_cast<uint16_t>(piece), data + done, last);
        // A failed piece is not counted, so the reported number covers complete pieces only, and
        // the data before them stays usable.
        if (status != BRAK_SUCCESS) break;
        done += piece;
        at += piece;
    } while (done < wanted);
    *words = static_cast<uint16_t>(done);
    return status;
}

// The messages name brak_write_nvm_aq, the function that calls this check, because __func__ would
// print the helper's name.
int32_t WriteLimitsBroken(brak_hw* hw, uint32_t offset, uint16_t words) {
    if (offset + words > hw->nvm.sr_size) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: NVM write error: offset beyond Shadow RAM limit.\n",
                      "brak_write_nvm_aq");
        return BRAK_ERR_NVM;
    }
    if (words > BRAK_SR_SECTOR_SIZE_IN_WORDS) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE,
                      "%s: NVM write fail error: cannot write more than 4KB in a single write.\n", "brak_write_nvm_aq");
        return BRAK_ERR_NVM;
    }
    // The first and last word are in the same sector when they differ only in bits below the
    // sector size, which must be a power of two for this to work. With 2048-word sectors, 16 words
    // from 2040 end at 2055, and 2040 ^ 2055 = 4095, so they are refused; 16 words from 2048 give
    // 15 and pass.
    if ((offset ^ (offset + words - 1)) >= BRAK_SR_SECTOR_SIZE_IN_WORDS) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE,
                      "%s: NVM write error: cannot spread over two sectors in a single write.\n", "brak_write_nvm_aq");
        return BRAK_ERR_NVM;
    }
    return BRAK_SUCCESS;
}

}  // namespace

// ---- the NVM record and ownership ----

int32_t brak_init_nvm(brak_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    const uint32_t code = (brak_rd32(hw, BRAK_GLNVM_GENS) >> kSizeCodeShift) & kSizeCodeMask;
    // Code 7 names 65,536 words, which the 16-bit field holds as 0: every read then fails its size check.
    hw->nvm.sr_size = static_cast<uint16_t>(kMinimumSrWords << code);
    // The size is already recorded at this point, so it is set in blank mode too; the timeout is
    // set only when the locked bit is found.
    if ((brak_rd32(hw, BRAK_GLNVM_FLA) & kFlashLocked) != 0) {
        hw->nvm.timeout = kNvmTimeoutMs;
        hw->nvm.blank_nvm_mode = 0;
        return BRAK_SUCCESS;
    }
    // This flag makes brak_acquire_nvm and brak_release_nvm return at once without asking the
    // firmware.
    hw->nvm.blank_nvm_mode = 1;
    brak_debug_print(hw, 0, "NVM init error: unsupported blank mode.\n");
    return BRAK_ERR_NVM_BLANK_MODE;
}

int32_t brak_acquire_nvm(brak_hw* hw, uint16_t access) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // Success here means that no ownership is needed, not that any was taken; the release makes
    // the same test, so the pair stays balanced.
    if (hw->nvm.blank_nvm_mode != 0) return BRAK_SUCCESS;

    uint64_t time_left = 0;
    int32_t status = RequestNvm(hw, access, &time_left);
    // Read right after the request, because it serves as the base for both the deadline below and
    // the elapsed time in the waiting loop.
    uint32_t last_timer = brak_rd32(hw, BRAK_GLVFGEN_TIMER);
    // The remaining time is in milliseconds and the timer in microseconds. With 3000 ms left at
    // timer 500,000 the deadline is 3,500,000. The sum is 64 bits wide, so it may pass the timer's
    // own 32-bit range.
    hw->nvm.hw_semaphore_timeout = time_left * 1000 + last_timer;
    // A refusal gets one release, a 10 ms pause and one more request before the general failure
    // path. The second request replaces both status and time_left, so the tests below judge the
    // latest answer.
    if (status == BRAK_ERR_ACCESS_REFUSED) {
        brak_release_nvm(hw);
        brak_msec_delay(kAcquireRetryMs);
        status = RequestNvm(hw, access, &time_left);
    }
    if (status == BRAK_SUCCESS) return BRAK_SUCCESS;

    brak_debug_print(hw, 0, "NVM acquire type %d failed time_left=%llu ret=%d aq_err=%d\n", access,
                     static_cast<unsigned long long>(time_left), status, static_cast<int>(hw->aq.asq_last_status));
    if (time_left == 0) return status;  // nobody to wait for

    // Another owner holds it: ask again every 10 ms while it has time left, within 18 s.
    uint64_t elapsed = 0;
    do {
        brak_msec_delay(kAcquirePollMs);
        // Taken before the request, so the deadline computed on success counts from just before
        // the grant and never runs later than the time the firmware gave.
        const uint32_t timer = brak_rd32(hw, BRAK_GLVFGEN_TIMER);
        status = RequestNvm(hw, access, &time_left);
        if (status == BRAK_SUCCESS) {
            hw->nvm.hw_semaphore_timeout = time_left * 1000 + timer;
            return BRAK_SUCCESS;
        }
        // Adding up the short steps between readings keeps the total in 64 bits, and each step
        // needs to allow for one wrap at most.
        elapsed += TimerAdvance(last_timer, timer);
        last_timer = timer;
    } while (elapsed <= kAcquireBudgetUs && time_left != 0);

    // No ownership was gained, so the deadline from the first request must not remain in the
    // record.
    hw->nvm.hw_semaphore_timeout = 0;
    brak_debug_print(hw, 0, "NVM acquire timed out, wait %llu ms before trying again. status=%d aq_err=%d\n",
                     static_cast<unsigned long long>(time_left), status, static_cast<int>(hw->aq.asq_last_status));
    // The status of the last request is returned, not a timeout code of its own, so callers see
    // why the firmware said no.
    return status;
}

// Nothing is returned, so a release that fails for good is not reported to the caller.
void brak_release_nvm(brak_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (hw->nvm.blank_nvm_mode != 0) return;
    // A timed-out release is sent again after 1 ms, up to the command timeout's value in resends, and
    // no longer than the 18 s an acquisition may wait: a firmware that never answers holds no one here.
    const uint32_t start = brak_rd32(hw, BRAK_GLVFGEN_TIMER);
    int32_t status = ReleaseNvmResource(hw);
    // Only an admin queue timeout is worth repeating; success or any other error ends the loop at
    // once. The command timeout's value is used here as a plain count.
    for (uint32_t resends = 0; status == BRAK_ERR_ADMIN_QUEUE_TIMEOUT && resends < hw->aq.asq_cmd_timeout; ++resends) {
        // The start reading stays fixed, unlike in the acquire loop, so this compares the total
        // time since the first attempt.
        if (TimerAdvance(start, brak_rd32(hw, BRAK_GLVFGEN_TIMER)) > kAcquireBudgetUs) break;
        brak_msec_delay(kReleaseResendMs);
        status = ReleaseNvmResource(hw);
    }
}

// ---- shadow-RAM words ----

int32_t brak_read_nvm_word_srctl(brak_hw* hw, uint16_t offset, uint16_t* data) {
    // Called once per word of a whole shadow-RAM read: nothing is formatted while the line is off.
    if (KopIsDebugPrintEnabled(KOP_DEBUG_SDK_FUNCTION))
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // Tested before any register is touched, so an offset out of range starts no transaction.
    if (offset >= hw->nvm.sr_size) {
        brak_debug_print(hw, 0, "NVM read error: Offset %d beyond Shadow RAM limit %d\n", offset, hw->nvm.sr_size);
        return BRAK_ERR_PARAM;
    }
    // An earlier transaction must have finished before a new address is written, otherwise the new
    // command could collide with it.
    int32_t status = brak_poll_sr_srctl_done_bit(hw);
    if (status == BRAK_SUCCESS) {
        // Address and start bit go out in one write, so the controller cannot start with an old
        // address. Offset 0x3F gives 0xFC000 | 0x40000000 = 0x400FC000.
        brak_wr32(hw, BRAK_GLNVM_SRCTL, uint32_t{offset} << kSrctlAddressShift | kSrctlStart);
        status = brak_poll_sr_srctl_done_bit(hw);
        // The word arrives in the upper half of the data register: 0x12340000 yields 0x1234. The
        // caller's data is written only after this second wait succeeds.
        if (status == BRAK_SUCCESS) {
            *data = static_cast<uint16_t>(brak_rd32(hw, BRAK_GLNVM_SRDATA) >> 16);
            return BRAK_SUCCESS;
        }
    }
    // Reached when either wait times out, before the start or after it.
    brak_debug_print(hw, 0, "NVM read error: Couldn't access Shadow RAM address: 0x%x\n", offset);
    return status;
}

int32_t brak_read_nvm_aq(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t words, void* data,
                         bool last_command) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // The sum is formed in 32 bits, so a 16-bit offset and count from ReadBufferAq cannot wrap
    // past the limit.
    if (offset + words > hw->nvm.sr_size) {
        brak_debug_print(hw, 0, "NVM write error: offset %d beyond Shadow RAM limit %d\n", offset + words,
                         hw->nvm.sr_size);
        return BRAK_ERR_NVM;
    }
    if (words > BRAK_SR_SECTOR_SIZE_IN_WORDS) {
        brak_debug_print(hw, 0, "NVM write fail error: tried to write %d words, limit is %d.\n", words,
                         BRAK_SR_SECTOR_SIZE_IN_WORDS);
        return BRAK_ERR_NVM;
    }
    // Same exclusive-or test as for writes: a differing bit at or above the sector size means the
    // range crosses a boundary. ReadBufferAq cuts its pieces so that they pass it.
    if ((offset ^ (offset + words - 1)) >= BRAK_SR_SECTOR_SIZE_IN_WORDS) {
        brak_debug_print(hw, 0,
                         "NVM write error: cannot spread over two sectors in a single write "
                         "offset=%d words=%d\n",
                         offset, words);
        return BRAK_ERR_NVM;
    }
    // Words become bytes here. The sector limit above has already bounded the count, so doubling
    // it still fits in 16 bits.
    return ReadNvmCommand(hw, module_pointer, 2 * offset, static_cast<uint16_t>(2 * words), data, last_command);
}

int32_t brak_read_nvm_word_aq(brak_hw* hw, uint16_t offset, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // One word cannot cross a sector boundary, so the size check is the only one needed.
    if (offset >= hw->nvm.sr_size) {
        brak_debug_print(hw, 0, "NVM write error: offset %d beyond Shadow RAM limit %d\n", offset + 1, hw->nvm.sr_size);
        return BRAK_ERR_NVM;
    }
    // A single word is a complete operation, so it is marked as the last command.
    return ReadNvmCommand(hw, 0, 2 * uint32_t{offset}, sizeof(uint16_t), data, true);
}

int32_t brak_read_sr_word(brak_hw* hw, uint16_t offset, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // The flag picks the road for each call. Neither road takes NVM ownership here, so a caller
    // that needs it must acquire it first.
    if ((hw->flags & BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE) != 0) return brak_read_nvm_word_aq(hw, offset, data);
    return brak_read_nvm_word_srctl(hw, offset, data);
}

int32_t brak_read_sr_word_shared(brak_hw* hw, uint16_t offset, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return brak_read_sr_word(hw, offset, data);
}

// ---- shadow-RAM buffers ----

int32_t brak_read_sr_buffer(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // No ownership is taken here either; this is the variant for a caller that already holds the
    // NVM, while brak_read_sr_buffer_locked acquires it itself.
    if ((hw->flags & BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE) != 0) return ReadBufferAq(hw, offset, words, data);
    return ReadBufferSrctl(hw, offset, words, data);
}

int32_t brak_read_sr_buffer_locked(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // The control-register road runs without ownership; only the admin command needs the
    // firmware's resource.
    if ((hw->flags & BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE) == 0) return ReadBufferSrctl(hw, offset, words, data);
    const int32_t acquired = brak_acquire_nvm(hw, BRAK_RESOURCE_READ);
    // On this path the caller's count and data are left untouched, so the count does not say how
    // much was read.
    if (acquired != BRAK_SUCCESS) return acquired;
    const int32_t status = ReadBufferAq(hw, offset, words, data);
    // Released after a failed read as well, and the read's status is kept for the caller.
    brak_release_nvm(hw);
    return status;
}

int32_t brak_read_nvm_buffer_srctl(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return ReadBufferSrctl(hw, offset, words, data);
}

int32_t brak_read_nvm_buffer_aq(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return ReadBufferAq(hw, offset, words, data);
}

// Follows two steps: a pointer word gives the module's base, and a word inside the module gives a
// distance relative to its own position. If the pointer word holds 0x1000, module_offset is 4,
// word 0x1004 holds 0x20 and data_offset is 2, reading starts at 0x1004 + 0x20 + 2 = 0x1026.
int32_t brak_read_sr_module_data(brak_hw* hw, uint8_t pointer_word, uint16_t module_offset, uint16_t data_offset,
                                 uint16_t* words, uint16_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint16_t base = 0;
    // Pointer word 0 means no pointer at all: the base stays 0 and module_offset counts from the
    // start of the shadow RAM.
    if (pointer_word != 0) {
        uint16_t pointer = 0;
        const int32_t status = brak_read_sr_word(hw, pointer_word, &pointer);
        if (status != BRAK_SUCCESS) {
            brak_debug_print(hw, kAllMessages, "Reading nvm word failed.Error code: %d.\n", status);
            return BRAK_ERR_NVM;
        }
        // Setting the top bit first makes 0x7FFF and 0xFFFF both count as uninitialised. This test
        // has to precede the next one, which would otherwise report 0xFFFF as an address outside
        // the mapped area.
        if ((pointer | kPointerBit) == 0xFFFF) {
            brak_debug_print(hw, kAllMessages, "Pointer not initialized.\n");
            return BRAK_ERR_BAD_PTR;
        }
        // Any other value with the top bit set, such as 0x8010, does not address shadow RAM and
        // cannot be used as a word offset.
        if ((pointer & kPointerBit) != 0) {
            brak_debug_print(hw, kAllMessages,
                             "Reading nvm data failed. Pointer points outside of the Shared RAM mapped area.\n");
            return BRAK_ERR_PARAM;
        }
        base = pointer;
    }
    uint16_t module_start = 0;
    const uint16_t at = static_cast<uint16_t>(base + module_offset);
    int32_t status = brak_read_sr_word(hw, at, &module_start);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, kAllMessages, "Reading nvm word failed.Error code: %d.\n", status);
        return BRAK_ERR_NVM;
    }
    // The count is passed straight through, so after a failed read it may be lower than requested.
    // Unlike the word reads above, this step returns its own status instead of BRAK_ERR_NVM.
    status = brak_read_sr_buffer_locked(hw, static_cast<uint16_t>(at + module_start + data_offset), words, data);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, kAllMessages, "Reading nvm buffer failed.Error code: %d.\n", status);
    }
    return status;
}

// ---- shadow-RAM writes ----

int32_t brak_write_nvm_aq(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t words, void* data,
                          bool last_command) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // All limits are tested before the command is built, so a refused write sends nothing to the
    // firmware.
    const int32_t broken = WriteLimitsBroken(hw, offset, words);
    if (broken != BRAK_SUCCESS) return broken;
    return UpdateNvmCommand(hw, module_pointer, 2 * offset, static_cast<uint16_t>(2 * words), data, last_command);
}

int32_t __brak_write_nvm_word(brak_hw* hw, uint32_t offset, void* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // Widened to 64 bits so that offset 0xFFFFFFFF gives 0x100000000 and is refused, where a
    // 32-bit sum would wrap to 0 and pass.
    if (uint64_t{offset} + 1 > hw->nvm.sr_size) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: NVM write error: offset beyond Shadow RAM limit.\n", __func__);
        return BRAK_ERR_NVM;
    }
    // The caller waits for the firmware's completion event itself.
    return UpdateNvmCommand(hw, 0, 2 * offset, sizeof(uint16_t), data, false);
}

int32_t __brak_write_nvm_buffer(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t words, void* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // Sent as not the last command, like the single-word write above. Ownership is not taken here,
    // and neither call updates the checksum.
    return brak_write_nvm_aq(hw, module_pointer, offset, words, data, false);
}

// ---- the software checksum ----

namespace {

struct WordRange {
    uint32_t First, End;  // words First to End - 1
};

// The words outside the sum: the checksum word and the VPD and PCIe alternate auto-load areas, as
// disjoint ranges (merged where they meet or overlap), so that every word is taken out once.
struct ExcludedWords {
    ExcludedWords(uint16_t vpd, uint16_t alt) {
        WordRange all[3] = {{BRAK_SR_SW_CHECKSUM_WORD, uint32_t{BRAK_SR_SW_CHECKSUM_WORD} + 1},
                            {vpd, uint32_t{vpd} + BRAK_SR_AREA_WORDS},
                            {alt, uint32_t{alt} + BRAK_SR_AREA_WORDS}};
        // Once sorted by start, a range can only touch or overlap the one stored last, so a single
        // comparison per range is enough.
        std::sort(std::begin(all), std::end(all),
                  [](const WordRange& a, const WordRange& b) { return a.First < b.First; });
        for (const WordRange& range : all) {
            // Less than or equal also joins ranges that merely meet. With areas of 1024 words,
            // starts at 2000 and 2500 become one range from 2000 to 3524, so the 524 shared words
            // are subtracted once.
            if (Count != 0 && range.First <= Ranges[Count - 1].End) {
                // The maximum matters when the new range lies inside the stored one, as the single
                // checksum word may: its smaller end must not shorten the range.
                Ranges[Count - 1].End = std::max(Ranges[Count - 1].End, range.End);
            } else {
                Ranges[Count++] = range;
            }
        }
    }
    // Three inputs give at most three ranges, so the array cannot overflow. These initialisers run
    // before the constructor's body, although they are written below it.
    WordRange Ranges[3] = {};
    uint32_t Count = 0;
};

}  // namespace

int32_t brak_calc_nvm_checksum(brak_hw* hw, uint16_t* checksum) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    brak_mem_block block{};
    int32_t status = brak_allocate_virt_mem(hw, &block, kChecksumBufferBytes);
    // The only early return: nothing has been allocated yet, so there is nothing to free.
    if (status != BRAK_SUCCESS) return status;
    uint16_t* sector = static_cast<uint16_t*>(block.va);

    uint16_t vpd = 0;
    uint16_t alt = 0;
    uint16_t sum = 0;
    // A failed pointer read leaves unknown areas to exclude, so no sum is attempted: the status
    // stops the loop below before its first pass, and the function goes on to free the buffer.
    if (brak_read_sr_word(hw, BRAK_SR_VPD_PTR, &vpd) != BRAK_SUCCESS ||
        brak_read_sr_word(hw, BRAK_SR_PCIE_ALT_AUTO_LOAD_PTR, &alt) != BRAK_SUCCESS) {
        status = BRAK_ERR_NVM_CHECKSUM;
    }
    // Sector by sector: all the words read are summed, then the excluded ones of the sector taken out.
    const ExcludedWords excluded(vpd, alt);
    const uint32_t size = hw->nvm.sr_size;
    for (uint32_t first = 0; status == BRAK_SUCCESS && first < size; first += BRAK_SR_SECTOR_SIZE_IN_WORDS) {
        // A shadow RAM smaller than a sector is read as far as it goes.
        const uint32_t count = std::min<uint32_t>(BRAK_SR_SECTOR_SIZE_IN_WORDS, size - first);
        // A fresh copy for each sector, because the read writes back through this pointer while
        // count is still needed for the sums.
        uint16_t words = static_cast<uint16_t>(count);
        // Every read failure is reported as a checksum error, so the underlying cause does not
        // reach the caller.
        if (brak_read_sr_buffer(hw, static_cast<uint16_t>(first), &words, sector) != BRAK_SUCCESS) {
            status = BRAK_ERR_NVM_CHECKSUM;
            break;
        }
        // Thirty-two bits hold a full sector: 2048 words of 0xFFFF add up to 134,215,680. Only
        // words already added are subtracted, so the value cannot go below zero.
        uint32_t sector_sum = 0;
        for (uint32_t i = 0; i < count; ++i) sector_sum += sector[i];
        for (uint32_t r = 0; r < excluded.Count; ++r) {
            // Clips the range to this sector, and a range outside it gives from >= to and an empty
            // loop. With 2048-word sectors, a range from 4000 to 5024 loses 96 words in the sector
            // at 2048 and 928 in the one at 4096.
            const uint32_t from = std::max(excluded.Ranges[r].First, first);
            const uint32_t to = std::min(excluded.Ranges[r].End, first + count);
            for (uint32_t i = from; i < to; ++i) sector_sum -= sector[i - first];
        }
        // Cutting to 16 bits each time does not change the result, since the checksum is defined
        // modulo 65,536.
        sum = static_cast<uint16_t>(sum + sector_sum);
    }
    // Chosen so that the sum plus the checksum gives BRAK_SR_SW_CHECKSUM_BASE modulo 65,536. The
    // caller's value is left alone on failure.
    if (status == BRAK_SUCCESS) *checksum = static_cast<uint16_t>(BRAK_SR_SW_CHECKSUM_BASE - sum);
    brak_free_virt_mem(hw, &block);
    return status;
}

int32_t brak_update_nvm_checksum(brak_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint16_t checksum = 0;
    // Computed from the shadow RAM as it reads now, so any other words must be written before this
    // call. The stored checksum is itself excluded, so its old value does not matter.
    const int32_t status = brak_calc_nvm_checksum(hw, &checksum);
    if (status != BRAK_SUCCESS) return status;
    // Guards the write of the checksum word in a shadow RAM too small to contain it.
    if (hw->nvm.sr_size <= BRAK_SR_SW_CHECKSUM_WORD) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s: NVM write error: offset beyond Shadow RAM limit.\n", __func__);
        return BRAK_ERR_NVM;
    }
    // Marked as the last command, which closes a series of earlier writes that were sent without
    // that mark.
    return UpdateNvmCommand(hw, 0, 2 * uint32_t{BRAK_SR_SW_CHECKSUM_WORD}, sizeof(checksum), &checksum, true);
}

int32_t brak_validate_nvm_checksum(brak_hw* hw, uint16_t* checksum) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint16_t computed = 0;
    const int32_t status = brak_calc_nvm_checksum(hw, &computed);
    // The stored word's own read failure is not checked: the word then counts as 0.
    uint16_t stored = 0;
    // Read before the calculation's status is looked at, so this access takes place even when the
    // calculation failed.
    brak_read_sr_word(hw, BRAK_SR_SW_CHECKSUM_WORD, &stored);
    if (status != BRAK_SUCCESS) return status;
    // Optional output, filled before the comparison, so a caller also gets the computed value when
    // the checksums differ.
    if (checksum != nullptr) *checksum = computed;
    return computed == stored ? BRAK_SUCCESS : BRAK_ERR_NVM_CHECKSUM;
}
