// The 100G shared code's hooks into the access layer, its generic helpers and the admin-command
// send with its CSR-mailbox path.
#include "halv_osdep.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "kop.h"

namespace {

// The size counts the terminating zero, so a shared-code log line keeps at most 499 characters and
// the rest is cut off.
constexpr uint32_t kHalvLogTextSize = 500;
constexpr uint32_t kDmaAlignment = 4096;
constexpr uint32_t kSendAttempts = 10;
// The wait follows each attempt the firmware answered with EBUSY, so ten busy answers cost about
// 10 * 100 ms = 1 s on top of the commands themselves.
constexpr uint32_t kBusyRetryDelayMs = 100;
// The three poll limits count waits of 1 ms, so they are minimum times: about 100 s for an answer,
// 33 s for the version query on a default device, and 150 s for the busy bit to drop after an
// answer.
constexpr uint32_t kCsrAnswerPolls = 100000;
constexpr uint32_t kCsrVersionAnswerPolls = 33333;
constexpr uint32_t kCsrReleasePolls = 150000;

void LogLine(const char* format, va_list arguments) {
    if (!KopIsDebugPrintEnabled(KOP_DEBUG_SHARED_CODE)) return;
    char text[kHalvLogTextSize] = {};
    std::vsnprintf(text, sizeof(text), format, arguments);
    // The finished text goes out through "%s", so a percent sign that came in with an argument is
    // not read as a format a second time.
    KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s", text);
}

uint32_t LoadLe32(const uint8_t* bytes) {
    // Each byte is widened to 32 bits before its shift, since a byte of 0x80 or more shifted by 24
    // would overflow a signed int. Bytes 78 56 34 12 give 0x12345678 on a host of either byte
    // order.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Does a write-activate descriptor ask for the reset level (byte 19 bit 3)? An NVM update its last
// command (byte 19 bit 0)?
bool AsksActivationResetLevel(const halv_aq_desc* desc) {
    return desc->opcode == halv_aqc_opc_nvm_write_activate && (desc->params[3] & 0x08) != 0;
}
bool AsksUpdateResetLevel(const halv_aq_desc* desc) {
    return desc->opcode == halv_aqc_opc_nvm_update && (desc->params[3] & 0x01) != 0;
}

// Overwrites the whole descriptor, opcode, flags and return value included. Whatever the caller
// still needs from the request has to be saved before this runs.
void ReadDescriptorWords(halv_hw* hw, uint32_t base, halv_aq_desc* desc) {
    for (uint32_t i = 0; i < HALV_AQ_DESC_WORDS; ++i) halv_desc_set_word(desc, i, halv_rd32(hw, base + 4 * i));
}

// One exchange through the mailbox once the tools queue is held. The bounce buffer it allocates
// is handed back for the caller to free.
int32_t CsrExchange(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, uint8_t** bounce_out) {
    // Preconditions come first: up to the buffer checks nothing has been written to the mailbox,
    // so these early returns leave its registers as they were.
    if ((halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) == 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "CSR mechanism is not enabled \n");
        return HALV_ERR_CSR_MAILBOX;
    }
    // A set busy bit means the mailbox is still working on a command, and writing a new descriptor
    // now would disturb it. The caller gets HALV_ERR_IN_USE at once; last_fw_status is still 0
    // then, so halv_aq_send_cmd does not retry.
    if ((halv_rd32(hw, HALV_CSR_HICR) & HALV_HICR_BUSY) != 0) return HALV_ERR_IN_USE;
    if (buf_size > HALV_CSR_BUFFER_SIZE) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "BufferSize is too big \n");
        return HALV_ERR_CSR_MAILBOX;
    }

    // Kept because the answer is read back over the descriptor; it serves to check that the answer
    // belongs to this command and to name the command in the error lines.
    const uint16_t opcode = desc->opcode;
    if (buf != nullptr) desc->flags |= HALV_AQ_FLAG_BUF;
    // A buffer pointer sets the flag itself, so a pointer with size 0 is refused here. A null
    // pointer with a size is refused only if the caller had already set HALV_AQ_FLAG_BUF.
    if ((desc->flags & HALV_AQ_FLAG_BUF) != 0 && ((buf != nullptr) != (buf_size != 0))) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: Invalid argument Buff or BufferSize \n");
        return HALV_ERR_PARAM;
    }
    uint8_t* bounce = nullptr;
    uint32_t rounded = 0;
    if (buf != nullptr && buf_size != 0) {
        // The buffer window is accessed in 32-bit words, so the size is rounded up to a multiple
        // of 4: 5 bytes become 8, and 4096 stays 4096. The limit checked above is itself a
        // multiple of 4, so rounding cannot run past the window.
        rounded = (uint32_t{buf_size} + 3) & ~3u;
        bounce = static_cast<uint8_t*>(halv_malloc(hw, rounded));
        if (bounce == nullptr) return HALV_ERR_NO_MEMORY;
        *bounce_out = bounce;
        // Filling first gives the padding a fixed value: with 5 bytes of data, the last 3 bytes of
        // the second word go out as 0xFF.
        std::memset(bounce, 0xFF, rounded);
        std::memcpy(bounce, buf, buf_size);
        // The large-buffer flag follows the rounded size, while datalen carries the caller's exact
        // byte count.
        if (rounded > HALV_AQ_LARGE_BUF) desc->flags |= HALV_AQ_FLAG_LB;
        desc->datalen = buf_size;
        // Data is loaded into the window only for commands whose RD flag says that the firmware
        // reads the buffer. For the others the window is left alone and is only read after the
        // answer.
        if ((desc->flags & HALV_AQ_FLAG_RD) != 0) {
            for (uint32_t i = 0; i < rounded / 4; ++i) halv_wr32(hw, HALV_CSR_BUFFER + 4 * i, LoadLe32(bounce + 4 * i));
        }
    }

    // Both questions are settled from the request, because the answer replaces the parameter bytes
    // they look at.
    const bool activation_question = AsksActivationResetLevel(desc);
    const bool update_question = AsksUpdateResetLevel(desc);

    halv_trace_desc(hw, desc, bounce, rounded);
    for (uint32_t i = 0; i < HALV_AQ_DESC_WORDS; ++i) {
        // Overwriting this word would destroy the claim under which the tools queue is held during
        // the exchange.
        if (i == HALV_CSR_CLAIM_WORD) continue;  // the tools-queue claim time lives there
        halv_wr32(hw, HALV_CSR_DESC + 4 * i, halv_desc_word(desc, i));
    }
    // Clears the result bits of the previous exchange and keeps the other bits of the register.
    // Setting busy hands the command over, so the buffer and the descriptor must be in place
    // before this write.
    uint32_t hicr = halv_rd32(hw, HALV_CSR_HICR);
    hicr &= ~(HALV_HICR_BUSY | HALV_HICR_ANSWER | HALV_HICR_ERROR);
    halv_wr32(hw, HALV_CSR_HICR, hicr | HALV_HICR_BUSY);

    const uint32_t answer_polls =
        opcode == halv_aqc_opc_get_ver && hw->is_default_device != 0 ? kCsrVersionAnswerPolls : kCsrAnswerPolls;
    hicr = halv_rd32(hw, HALV_CSR_HICR);
    // Waits while busy is set without an answer. The loop also ends when busy drops by itself or
    // the polls run out; the tests further down tell these cases apart.
    for (uint32_t poll = 0; (hicr & (HALV_HICR_ANSWER | HALV_HICR_BUSY)) == HALV_HICR_BUSY && poll < answer_polls;
         ++poll) {
        halv_msec_delay(1);
        hicr = halv_rd32(hw, HALV_CSR_HICR);
    }
    // An answer can show while busy is still set. This second wait gives the mailbox time to
    // finish, until busy clears or the error bit appears.
    if ((hicr & (HALV_HICR_ANSWER | HALV_HICR_BUSY)) == (HALV_HICR_ANSWER | HALV_HICR_BUSY)) {
        for (uint32_t poll = 0;
             (hicr & (HALV_HICR_ERROR | HALV_HICR_BUSY)) == HALV_HICR_BUSY && poll < kCsrReleasePolls; ++poll) {
            halv_msec_delay(1);
            hicr = halv_rd32(hw, HALV_CSR_HICR);
        }
    }

    if ((hicr & HALV_HICR_ANSWER) != 0) {
        ReadDescriptorWords(hw, HALV_CSR_DESC, desc);
        halv_trace_desc(hw, desc, nullptr, 0);
        // This check runs before the return value is examined, whereas the one for an NVM update
        // further down runs only once the command is known to have succeeded.
        if (desc->opcode == halv_aqc_opc_nvm_write_activate && activation_question &&
            _KopHalvCheckResetLevel(hw->adapter, desc) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Cannot check required reset level\n");
            return HALV_SUCCESS;
        }
    }
    // With the error bit set and busy clear, the error descriptor replaces whatever was read
    // before, so the opcode and return-value tests below judge the error descriptor.
    if ((hicr & (HALV_HICR_ERROR | HALV_HICR_BUSY)) == HALV_HICR_ERROR) {
        ReadDescriptorWords(hw, HALV_CSR_ERR_DESC, desc);
        halv_trace_desc(hw, desc, nullptr, 0);
    }

    // Busy still set after the waits counts as a timeout, even if an answer bit was seen.
    if ((hicr & HALV_HICR_BUSY) != 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: AQ 0x%X Command Timeout\n", opcode);
        return HALV_ERR_AQ_TIMEOUT;
    }
    if ((hicr & (HALV_HICR_ANSWER | HALV_HICR_ERROR)) == 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: AQ 0x%X Invalid state of HICR register\n", opcode);
        return HALV_ERR_AQ_ERROR;
    }
    if (desc->opcode != opcode) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: AQ cmd failed because of bad opcode was returned\n");
        return HALV_ERR_AQ_ERROR;
    }
    if (desc->retval != 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: AQ cmd failed with error %x \n", desc->retval);
        // halv_aq_send_cmd reads this status to tell a busy firmware, which is worth another
        // attempt, from a final failure.
        hw->cq[HALV_CQ_ADMIN].last_fw_status = desc->retval;
        return HALV_ERR_AQ_ERROR;
    }
    if (update_question && _KopHalvCheckResetLevel(hw->adapter, desc) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Cannot check required reset level\n");
        return HALV_SUCCESS;
    }
    // The flag is tested in the returned descriptor, not in the request. Whole words are read into
    // the bounce buffer, but only buf_size bytes go to the caller, so the padding never runs past
    // the end of its buffer.
    if (bounce != nullptr && (desc->flags & HALV_AQ_FLAG_BUF) != 0) {
        for (uint32_t i = 0; i < rounded / 4; ++i) halv_store_le32(bounce + 4 * i, halv_rd32(hw, HALV_CSR_BUFFER + 4 * i));
        std::memcpy(buf, bounce, buf_size);
        halv_trace_bytes(hw, 0, 16, 1, bounce, rounded);
    }
    return HALV_SUCCESS;
}

}  // namespace

// ---- registers and delays ----

uint32_t halv_rd32(halv_hw* hw, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(hw->adapter, reg, &value);
    return value;
}

void halv_wr32(halv_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->adapter, reg, value); }

void halv_msec_delay(uint32_t milliseconds) { KopDelayMilliseconds(milliseconds); }

void halv_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

// ---- memory ----

void* halv_malloc(halv_hw* /*hw*/, uint64_t size) {
    // The allocator below takes a 32-bit size, so a larger request is refused instead of being
    // silently truncated by the cast. Size 0 gives null, which a caller cannot tell from a failed
    // allocation.
    if (size == 0 || size > UINT32_MAX) return nullptr;
    return KOP_ALLOCATE(static_cast<uint32_t>(size));
}

void* halv_calloc(halv_hw* hw, uint64_t count, uint64_t size) {
    // Dividing avoids overflow in the product: for count and size of 0x10000 each, the limit is
    // 0xFFFF and the call is refused. A count of 0 skips the division and ends as null in
    // halv_malloc.
    if (count != 0 && size > UINT32_MAX / count) return nullptr;
    return halv_malloc(hw, count * size);
}

void halv_free(halv_hw* /*hw*/, void* block) { KOP_FREE(block); }

// Fills mem only on success; after a null return its fields are unchanged, so the caller has to
// test the result and not mem->va.
void* halv_dma_alloc(halv_hw* hw, halv_dma_mem* mem, uint64_t size) {
    if (mem == nullptr || size == 0 || size > UINT32_MAX || hw == nullptr || hw->adapter == nullptr) return nullptr;
    uint64_t physical = 0;
    void* address = KopAllocateDeviceDmaMemory(hw->adapter, static_cast<uint32_t>(size), kDmaAlignment, &physical,
                                               __FILE__, __LINE__);
    if (address == nullptr) return nullptr;
    mem->va = address;
    mem->pa = physical;
    mem->size = size;
    return address;
}

void halv_dma_free(halv_hw* hw, halv_dma_mem* mem) {
    if (mem == nullptr || hw == nullptr || hw->adapter == nullptr) return;
    KopFreeDeviceDmaMemory(hw->adapter, mem->va, __FILE__, __LINE__);
    // Clearing the fields keeps the released addresses from being used again through mem.
    mem->va = nullptr;
    mem->pa = 0;
    mem->size = 0;
}

// The destination half of the direction selects the kind of memory. A null source yields a block
// without copied content. For device-visible copies no physical address is requested, so use
// halv_dma_alloc where the hardware needs one.
void* halv_memdup(halv_hw* hw, const void* source, uint64_t size, uint32_t direction) {
    void* copy = nullptr;
    switch (direction) {
        case HALV_NONDMA_TO_NONDMA:
        case HALV_DMA_TO_NONDMA:
            copy = halv_malloc(hw, size);
            break;
        case HALV_NONDMA_TO_DMA:
        case HALV_DMA_TO_DMA: {
            if (hw == nullptr || hw->adapter == nullptr || size == 0 || size > UINT32_MAX) return nullptr;
            copy = KopAllocateDeviceDmaMemory(hw->adapter, static_cast<uint32_t>(size), kDmaAlignment, nullptr,
                                              __FILE__, __LINE__);
            break;
        }
        default:
            return nullptr;
    }
    if (copy != nullptr && source != nullptr) halv_memcpy(copy, source, size, direction);
    return copy;
}

// The direction must describe both pointers correctly, because device-visible memory goes through
// separate copy routines. An unknown direction or a null pointer copies nothing and reports
// nothing.
void halv_memcpy(void* destination, const void* source, uint64_t length, uint32_t direction) {
    if (destination == nullptr || source == nullptr) return;
    switch (direction) {
        case HALV_NONDMA_TO_NONDMA:
            KopMemoryCopy(destination, source, length);
            break;
        case HALV_NONDMA_TO_DMA:
            KopUtoKMemcpy(destination, source, length);
            break;
        case HALV_DMA_TO_DMA:
            KopKtoKMemcpy(destination, source, length);
            break;
        case HALV_DMA_TO_NONDMA:
            KopKtoUMemcpy(destination, source, length);
            break;
        default:
            break;
    }
}

void halv_memset(void* buffer, uint8_t value, uint64_t length, uint32_t direction) {
    if (buffer == nullptr) return;
    if (direction == HALV_NONDMA_MEM) {
        std::memset(buffer, value, length);
    } else if (direction == HALV_DMA_MEM) {
        KopKMemset(buffer, value, length);
    }
}

// ---- locks ----

void halv_init_lock(halv_lock* /*lock*/) {}
void halv_acquire_lock(halv_lock* /*lock*/) {}
void halv_release_lock(halv_lock* /*lock*/) {}
void halv_destroy_lock(halv_lock* /*lock*/) {}

// ---- log lines ----

void halv_info(halv_hw* /*hw*/, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLine(format, arguments);
    va_end(arguments);
}

void halv_warn(halv_hw* /*hw*/, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLine(format, arguments);
    va_end(arguments);
}

void halv_debug(halv_hw* /*hw*/, uint64_t /*mask*/, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogLine(format, arguments);
    va_end(arguments);
}

bool halv_log_enabled() { return KopIsDebugPrintEnabled(KOP_DEBUG_SHARED_CODE); }

// Prints one line per row. With 16 bytes per row and a four-digit offset a line takes 9 + 16 * 5 =
// 89 characters, well within the 128-byte buffer; from 24 bytes per row on, the end of the row is
// cut off.
void halv_trace_bytes(halv_hw* hw, uint64_t /*mask*/, uint32_t row_size, uint32_t /*group_size*/, const void* buffer,
                      uint32_t length) {
    if (row_size == 0 || hw == nullptr || buffer == nullptr || length == 0) return;
    if (!halv_log_enabled()) return;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (uint32_t offset = 0; offset < length; offset += row_size) {
        char line[128] = {};
        int used = std::snprintf(line, sizeof(line), "0x%04X : ", offset);
        for (uint32_t i = offset; i < length && i < offset + row_size; ++i) {
            // snprintf returns the length it wanted to write, so after a truncation used may
            // exceed the buffer. Stopping here keeps the remaining-size subtraction below from
            // wrapping.
            if (used < 0 || static_cast<size_t>(used) >= sizeof(line)) break;
            used += std::snprintf(line + used, sizeof(line) - static_cast<size_t>(used), "0x%02X ", bytes[i]);
        }
        if (used >= 0 && static_cast<size_t>(used) < sizeof(line) - 1) {
            // The newline replaces the terminator, and the zeroed byte after it ends the string.
            // The bound of size - 1 guarantees that such a byte exists.
            line[used] = '\n';
        } else {
            line[sizeof(line) - 2] = '\n';
        }
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s", line);
    }
}

// ---- circular lists ----

void halv_list_init_head(halv_list_entry* head) {
    head->next = head;
    head->prev = head;
}

bool halv_list_empty(const halv_list_entry* head) { return head->next == head; }

// previous and next must be neighbours. In an empty list both are the head, and the same four
// assignments then build a ring of two.
void halv_list_insert_between(halv_list_entry* entry, halv_list_entry* previous, halv_list_entry* next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = previous;
    previous->next = entry;
}

// The list is a ring, so the place before the head is the end. Given an ordinary node instead, the
// same step inserts before that node, which is what halv_list_add_before relies on.
void halv_list_add_tail(halv_list_entry* entry, halv_list_entry* head) {
    halv_list_insert_between(entry, head->prev, head);
}

void halv_list_add_before(halv_list_entry* entry, halv_list_entry* head) { halv_list_add_tail(entry, head); }

void halv_list_add_after(halv_list_entry* entry, halv_list_entry* node) {
    halv_list_insert_between(entry, node, node->next);
}

// The null links mark the entry as unlinked, so deleting it again does nothing. It is not an empty
// list afterwards: halv_list_empty returns false for it until halv_list_init_head is called.
void halv_list_del(halv_list_entry* entry) {
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    if (entry->prev != nullptr) entry->prev->next = entry->next;
    entry->next = nullptr;
    entry->prev = nullptr;
}

void halv_list_replace_init(halv_list_entry* old_head, halv_list_entry* new_head) {
    new_head->next = old_head->next;
    new_head->prev = old_head->prev;
    new_head->next->prev = new_head;
    new_head->prev->next = new_head;
    halv_list_init_head(old_head);
}

// ---- bit counts ----

uint32_t halv_hweight8(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value & 0xFF)); }

uint32_t halv_hweight32(uint32_t value) { return static_cast<uint32_t>(__builtin_popcount(value)); }

// ---- admin-command send ----

int32_t halv_aq_send_cmd(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, halv_send_details* cd) {
    const uint16_t flags = desc->flags;
    const bool activation_question = AsksActivationResetLevel(desc);
    int32_t status = HALV_SUCCESS;
    for (uint32_t attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (hw->tools_q_in_csr != 0) {
            status = halv_csr_send_cmd(hw, desc, buf, buf_size);
        } else {
            status = halv_sq_send_cmd_retry(hw, desc, buf, buf_size, cd);
            // The mailbox path does this check inside CsrExchange, so it is needed here only for
            // the send queue. A failed check is logged and does not turn the successful command
            // into an error.
            if (status == HALV_SUCCESS && activation_question) {
                if (_KopHalvCheckResetLevel(hw->adapter, desc) != KOP_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Cannot check required reset level\n");
                }
                return HALV_SUCCESS;
            }
        }
        if (status == HALV_SUCCESS || hw->cq[HALV_CQ_ADMIN].last_fw_status != HALV_AQ_RC_EBUSY) return status;
        // An attempt leaves its return value in the descriptor and may have changed the flags; the
        // mailbox path adds the buffer flags, for example. Both are reset so that the next attempt
        // starts with the caller's flags.
        desc->retval = 0;
        desc->flags = flags;
        halv_msec_delay(kBusyRetryDelayMs);
    }
    return status;
}

int32_t halv_csr_send_cmd(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // Without this reset, an EBUSY left by an earlier command would make halv_aq_send_cmd repeat a
    // failure that never reached the firmware.
    hw->cq[HALV_CQ_ADMIN].last_fw_status = 0;

    int32_t result = HALV_SUCCESS;
    // The tools queue is held for the whole exchange. If it cannot be acquired nothing is sent and
    // nothing is released, and the call ends in HALV_ERR_AQ_ERROR below.
    uint32_t tools_status = _KopHalvAcquireToolsAq(hw->adapter);
    if (tools_status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Unable to acquire Tools Q\n");
    } else {
        uint8_t* bounce = nullptr;
        result = CsrExchange(hw, desc, buf, buf_size, &bounce);
        // The release runs whatever the exchange returned, and the bounce buffer is freed here
        // because CsrExchange has many early returns.
        tools_status = _KopHalvReleaseToolsAq(hw->adapter);
        if (tools_status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Unable to release Tools Q\n");
        halv_free(hw, bounce);
    }
    // A failed release overrides the result of the exchange, so HALV_ERR_AQ_ERROR from here does
    // not prove that the firmware left the command undone.
    if (tools_status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: CSR mechanism failed with KopStatus %x \n", tools_status);
        return HALV_ERR_AQ_ERROR;
    }
    return result;
}
