// The newest generation's firmware command interface on its two register sets.
#include "dravo_ruvik_aci.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "dravo_i_ruvik.h"
#include "dravo_osdep.h"
#include "kop.h"

namespace {

// Completion polls, 1 ms apart: for the completed descriptor, then for the release of the start bit.
constexpr uint32_t kAnswerPolls = 100000;
constexpr uint32_t kReleasePolls = 150000;

// Busy firmware: whole commands are retried 100 ms apart, the link-topology query 10 ms apart.
constexpr uint32_t kBusyAttempts = 10;
// Ten attempts have nine waits between them, so a command that stays busy sleeps 900 ms in
// dravo_aci_send_cmd on top of the exchanges themselves.
constexpr uint32_t kBusyDelayMs = 100;
// These attempts nest inside the whole-command retries: a topology query that stays busy on the
// direct set is executed up to 3 * 10 = 30 times.
constexpr uint32_t kTopoAttempts = 3;
constexpr uint32_t kTopoDelayMs = 10;

constexpr const char* kExecute = "dravo_aci_send_cmd_execute";

// Where one exchange runs: the direct set, or the tools set.
struct RegisterSet {
    // Besides the wording of messages, this selects a separate enable register, the skipped claim
    // dword and whether an event opcode is accepted as an answer.
    bool tools;
    uint32_t desc;
    uint32_t event;
    uint32_t buffer;
    uint32_t control;
};
constexpr RegisterSet kDirectSet{false, DRAVO_ACI_DIRECT_DESC, DRAVO_ACI_DIRECT_EVENT, DRAVO_ACI_DIRECT_BUFFER,
                                 DRAVO_ACI_HICR};
constexpr RegisterSet kToolsSet{true, DRAVO_ACI_TOOLS_DESC, DRAVO_ACI_TOOLS_EVENT, DRAVO_ACI_TOOLS_BUFFER, DRAVO_ACI_TOOLS_CONTROL};

// Overwrites the caller's descriptor, so after this call its flags, opcode, datalen and retval are
// the firmware's answer and no longer the request.
void ReadDescriptor(dravo_hw* hw, uint32_t base, dravo_aci_desc* desc) {
    for (uint32_t n = 0; n < DRAVO_ACI_DESC_DWORDS; ++n) dravo_aci_set_desc_dword(desc, n, dravo_rd32(hw, base + 4 * n));
    dravo_aci_debug(hw, desc, nullptr, 0);
}

// The caller's buffer rounded up to whole dwords and padded with 0xFF.
class WorkingCopy {
public:
    // Runs on every exit from Exchange, including those before Allocate, when the pointer is still
    // null.
    ~WorkingCopy() { dravo_free(bytes_); }
    bool Allocate(const void* buf, uint16_t size) {
        // The registers are moved a dword at a time: 5 bytes become (5 + 3) & ~3 = 8, the last
        // three staying 0xFF, while 4096 stays 4096.
        rounded_ = (uint32_t{size} + 3) & ~3u;
        bytes_ = static_cast<uint8_t*>(dravo_malloc(rounded_));
        if (bytes_ == nullptr) return false;
        std::memset(bytes_, 0xFF, rounded_);
        std::memcpy(bytes_, buf, size);
        return true;
    }
    uint8_t* Bytes() { return bytes_; }
    uint32_t Rounded() const { return rounded_; }

private:
    uint8_t* bytes_ = nullptr;
    uint32_t rounded_ = 0;
};

// One exchange on a register set; the messages of the two sets differ (the direct set's carry the
// routine's name, the tools set's none).
int32_t Exchange(dravo_hw* hw, const RegisterSet& set, dravo_aci_desc* desc, void* buf, uint16_t buf_size) {
    // The direct set shows its enable bit in HICR itself.
    const uint32_t enable = set.tools ? dravo_rd32(hw, DRAVO_ACI_TOOLS_ENABLE) : dravo_rd32(hw, set.control);
    const uint32_t control = set.tools ? dravo_rd32(hw, set.control) : enable;
    if ((enable & DRAVO_ACI_HICR_EN) == 0) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "CSR mechanism is not enabled\n");
        } else {
            dravo_debug(kExecute, "CSR mechanism is not enabled\n");
        }
        return DRAVO_ERR_ACI_DISABLED;
    }
    // A set start bit means the firmware still owns the registers, so this returns before the
    // descriptor or buffer registers are written over.
    if ((control & DRAVO_ACI_HICR_C) != 0) {
        if (!set.tools) dravo_debug(kExecute, "CSR mechanism is busy\n");
        return DRAVO_ERR_ACI_BUSY;
    }
    // Tested before the copy is made; as the limit is itself a multiple of four, the rounded size
    // cannot exceed it either.
    if (buf_size > DRAVO_ACI_MAX_BUFFER) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "BufferSize is too big\n");
        } else {
            dravo_debug(kExecute, "buf_size is too big\n");
        }
        return DRAVO_ERR_PARAM;
    }

    // Kept because ReadDescriptor replaces desc, and the answer's opcode is compared with the one
    // sent.
    const uint16_t opcode = desc->opcode;
    if (buf != nullptr) desc->flags |= DRAVO_ACI_FLAG_BUF;
    // A buffer without a size is refused. A size without a buffer is refused only when the caller
    // set the buffer flag itself; otherwise the size is ignored.
    if ((desc->flags & DRAVO_ACI_FLAG_BUF) != 0 && ((buf != nullptr) != (buf_size != 0))) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: Invalid argument Buffer or BufferSize\n");
        } else {
            dravo_debug(kExecute, "Error: Invalid argument buf or buf_size\n");
        }
        return DRAVO_ERR_PARAM;
    }
    WorkingCopy copy;
    if (buf != nullptr && buf_size != 0) {
        if (!copy.Allocate(buf, buf_size)) return DRAVO_ERR_OUT_OF_MEM;
        // The rounded size decides: 510 bytes round to 512 and need no flag, 513 round to 516 and
        // set it. datalen still carries the exact size.
        if (copy.Rounded() > DRAVO_ACI_LARGE_BUFFER) desc->flags |= DRAVO_ACI_FLAG_LB;
        desc->datalen = buf_size;
        // Without the RD flag the buffer only receives, so nothing is written to the registers;
        // the copy is still needed for the answer below.
        if ((desc->flags & DRAVO_ACI_FLAG_RD) != 0) {
            for (uint32_t n = 0; n < copy.Rounded() / 4; ++n) {
                dravo_wr32(hw, set.buffer + 4 * n, _KopRuvikLoadLe32(copy.Bytes() + 4 * n));
            }
        }
    }

    dravo_aci_debug(hw, desc, copy.Bytes(), static_cast<uint16_t>(copy.Rounded()));
    for (uint32_t n = 0; n < DRAVO_ACI_DESC_DWORDS; ++n) {
        if (set.tools && n == DRAVO_ACI_TOOLS_CLAIM_DWORD) continue;  // the claim time lives there
        dravo_wr32(hw, set.desc + 4 * n, dravo_aci_desc_dword(desc, n));
    }
    // The buffer and descriptor must be in place before the start bit is written, as that hands
    // them to the firmware. Clearing SV and EV keeps the result bits of an earlier exchange from
    // being taken for this one's answer.
    const uint32_t start = dravo_rd32(hw, set.control) & ~(DRAVO_ACI_HICR_C | DRAVO_ACI_HICR_SV | DRAVO_ACI_HICR_EV);
    dravo_wr32(hw, set.control, start | DRAVO_ACI_HICR_C);

    uint32_t hicr = 0;
    // Goes on only while C is set and SV is not, so it ends on a completed descriptor or on a
    // released start bit. The limit is at least 100 seconds of sleeping.
    for (uint32_t poll = 0; poll < kAnswerPolls; ++poll) {
        hicr = dravo_rd32(hw, set.control);
        if ((hicr & (DRAVO_ACI_HICR_C | DRAVO_ACI_HICR_SV)) != DRAVO_ACI_HICR_C) break;
        dravo_msec_delay(1);
    }
    // The descriptor is complete but the start bit is still held. Waits until C drops or EV
    // appears, for at least 150 seconds at the limit.
    if ((hicr & (DRAVO_ACI_HICR_C | DRAVO_ACI_HICR_SV)) == (DRAVO_ACI_HICR_C | DRAVO_ACI_HICR_SV)) {
        for (uint32_t poll = 0; poll < kReleasePolls; ++poll) {
            hicr = dravo_rd32(hw, set.control);
            if ((hicr & (DRAVO_ACI_HICR_C | DRAVO_ACI_HICR_EV)) != DRAVO_ACI_HICR_C) break;
            dravo_msec_delay(1);
        }
    }

    // The order decides which descriptor the caller gets: when both SV and EV are set and C is
    // clear, the event descriptor is read second and replaces the command's.
    if ((hicr & DRAVO_ACI_HICR_SV) != 0) ReadDescriptor(hw, set.desc, desc);
    if ((hicr & (DRAVO_ACI_HICR_EV | DRAVO_ACI_HICR_C)) == DRAVO_ACI_HICR_EV) ReadDescriptor(hw, set.event, desc);

    // C is left set, so later exchanges on this set return DRAVO_ERR_ACI_BUSY until it is cleared.
    if ((hicr & DRAVO_ACI_HICR_C) != 0) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: Admin Command 0x%X Command Timeout\n", desc->opcode);
        } else {
            dravo_debug(kExecute, "Error: Admin Command 0x%X command timeout\n", desc->opcode);
        }
        return DRAVO_ERR_ACI_TIMEOUT;
    }
    if ((hicr & (DRAVO_ACI_HICR_SV | DRAVO_ACI_HICR_EV)) == 0) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: Admin Command 0x%X Invalid state of HICR register\n", desc->opcode);
        } else {
            dravo_debug(kExecute, "Error: Admin Command 0x%X invalid state of HICR register\n", desc->opcode);
        }
        return DRAVO_ERR_ACI_ERROR;
    }
    // Event retrieval on the direct set gets the event's own descriptor back.
    if (desc->opcode != opcode && (set.tools || opcode != DRAVO_ACI_OPC_GET_EVENT)) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: Admin Command failed because of bad opcode was returned\n");
        } else {
            dravo_debug(kExecute, "Error: Admin Command failed because of bad opcode was returned\n");
        }
        return DRAVO_ERR_ACI_ERROR;
    }
    // The firmware's code is stored here for the retry loops; a busy firmware shows up to them as
    // DRAVO_ERR_ACI_ERROR with aci_last_status equal to DRAVO_ACI_RC_EBUSY.
    if (desc->retval != 0) {
        if (set.tools) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: Admin Command failed with error %x\n", desc->retval);
        } else {
            dravo_debug(kExecute, "Error: Admin Command failed with error %x\n", desc->retval);
        }
        hw->ruvik.aci_last_status = desc->retval;
        return DRAVO_ERR_ACI_ERROR;
    }
    // The flags are now those of the answer, so the buffer is read back only if the returned
    // descriptor still carries the buffer flag. Whole dwords are read into the copy, but just
    // buf_size bytes go to the caller; storing the dwords directly could run up to three bytes
    // past its buffer.
    if (copy.Bytes() != nullptr && (desc->flags & DRAVO_ACI_FLAG_BUF) != 0) {
        for (uint32_t n = 0; n < copy.Rounded() / 4; ++n)
            _KopRuvikStoreLe32(copy.Bytes() + 4 * n, dravo_rd32(hw, set.buffer + 4 * n));
        std::memcpy(buf, copy.Bytes(), buf_size);
        dravo_aci_debug(hw, desc, buf, buf_size);
    }
    return DRAVO_SUCCESS;
}

// Sends the check of the reset level an update's last chunk or an activation asks for.
bool AsksResetLevel(const dravo_aci_desc* desc) {
    const uint8_t byte19 = desc->params[3];
    return (desc->opcode == DRAVO_ACI_OPC_NVM_UPDATE && (byte19 & 0x01) != 0) ||
           (desc->opcode == DRAVO_ACI_OPC_NVM_WRITE_ACTIVATE && (byte19 & 0x08) != 0);
}

}  // namespace

// The record is laid out as the descriptor travels: eight little-endian dwords.
static_assert(sizeof(dravo_aci_desc) == 4 * DRAVO_ACI_DESC_DWORDS && std::endian::native == std::endian::little);

// n must be 0 to 7 and is not checked. Dword 4, for example, covers bytes 16 to 19, which are
// params[0] to params[3].
uint32_t dravo_aci_desc_dword(const dravo_aci_desc* desc, uint32_t n) {
    uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(desc) + 4 * n, sizeof(value));
    return value;
}

void dravo_aci_set_desc_dword(dravo_aci_desc* desc, uint32_t n, uint32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(desc) + 4 * n, &value, sizeof(value));
}

void dravo_fill_default_desc(dravo_aci_desc* desc, uint16_t opcode) {
    *desc = dravo_aci_desc{};
    // A caller that sends data adds DRAVO_ACI_FLAG_RD itself; Exchange adds the buffer and
    // large-buffer flags.
    desc->flags = DRAVO_ACI_FLAG_SI;
    desc->opcode = opcode;
}

// Has to run before the first direct-set command or event retrieval, since both take this lock.
// The tools path relies on its claim instead.
void dravo_init_aci(dravo_hw* hw) { dravo_init_lock(&hw->ruvik.aci_lock); }

void dravo_shutdown_aci(dravo_hw* hw) { dravo_destroy_lock(&hw->ruvik.aci_lock); }

// Takes no lock itself. The callers here hold aci_lock around it, because the registers and
// aci_last_status are shared by all direct-set commands.
int32_t dravo_aci_send_cmd_execute(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size) {
    DRAVO_DEBUGFUNC();
    hw->ruvik.aci_last_status = 0;
    return Exchange(hw, kDirectSet, desc, buf, buf_size);
}

bool dravo_should_retry_aci_send_cmd_execute(uint16_t opcode) {
    DRAVO_DEBUGFUNC();
    return opcode == DRAVO_ACI_OPC_GET_LINK_TOPO_NODE;
}

int32_t dravo_aci_send_cmd_sc(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size) {
    DRAVO_DEBUGFUNC();
    const bool retry = dravo_should_retry_aci_send_cmd_execute(desc->opcode);
    // Exchange changes the flags and overwrites the descriptor with the answer, so a repeat needs
    // the request as it was.
    const dravo_aci_desc saved_desc = *desc;
    uint8_t* saved_buf = nullptr;
    if (retry && buf != nullptr && buf_size != 0) {
        saved_buf = static_cast<uint8_t*>(dravo_malloc(buf_size));
        if (saved_buf == nullptr) return DRAVO_ERR_OUT_OF_MEM;
        std::memcpy(saved_buf, buf, buf_size);
    }
    int32_t status = DRAVO_SUCCESS;
    for (uint32_t attempt = 0; attempt < kTopoAttempts; ++attempt) {
        dravo_acquire_lock(&hw->ruvik.aci_lock);
        status = dravo_aci_send_cmd_execute(hw, desc, buf, buf_size);
        // Read before the lock is released, since the next sender resets the field to 0.
        const int32_t last_status = hw->ruvik.aci_last_status;
        dravo_release_lock(&hw->ruvik.aci_lock);
        // Opcodes other than the topology query leave after one pass. After a busy answer the
        // request is restored even on the last attempt, so the loop in dravo_aci_send_cmd starts
        // again from an intact descriptor.
        if (!retry || status == DRAVO_SUCCESS || last_status != DRAVO_ACI_RC_EBUSY) break;
        *desc = saved_desc;
        if (saved_buf != nullptr) std::memcpy(buf, saved_buf, buf_size);
        dravo_msec_delay(kTopoDelayMs);
    }
    dravo_free(saved_buf);
    return status;
}

int32_t dravo_tools_aci_send_cmd(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size) {
    dravo_debug_print(DRAVO_DEBUG_TOOLS, "Entering %s\n", __func__);
    // Cleared before the claim, so that a failed claim is not mistaken for a busy firmware because
    // of an older command's code.
    hw->ruvik.aci_last_status = 0;
    uint32_t status = _KopDravoAcquireToolsAci(hw->adapter_handle);
    if (status != KOP_SUCCESS) {
        dravo_debug_print(DRAVO_DEBUG_TOOLS, "Unable to acquire Tools ACI\n");
        dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: CSR mechanism failed with KopStatus %x\n", status);
        return DRAVO_ERR_ACI_ERROR;
    }
    const int32_t result = Exchange(hw, kToolsSet, desc, buf, buf_size);
    // The claim is given back whether or not the exchange succeeded. A failed release turns even a
    // successful exchange into an error, although desc and buf already hold the answer.
    status = _KopDravoReleaseToolsAci(hw->adapter_handle);
    if (status != KOP_SUCCESS) {
        dravo_debug_print(DRAVO_DEBUG_TOOLS, "Unable to release Tools ACI\n");
        dravo_debug_print(DRAVO_DEBUG_TOOLS, "Error: CSR mechanism failed with KopStatus %x\n", status);
        return DRAVO_ERR_ACI_ERROR;
    }
    return result;
}

int32_t dravo_aci_send_cmd(dravo_hw* hw, dravo_aci_desc* desc, void* buf, uint16_t buf_size) {
    // Both values must be taken before sending, because the answer overwrites the descriptor. The
    // flags are put back for each retry, and Exchange sets datalen anew whenever a buffer goes
    // along.
    const uint16_t flags = desc->flags;
    const bool check_reset_level = AsksResetLevel(desc);
    int32_t status = DRAVO_SUCCESS;
    for (uint32_t attempt = 0; attempt < kBusyAttempts; ++attempt) {
        if (attempt != 0) {
            desc->retval = 0;
            desc->flags = flags;
            dravo_msec_delay(kBusyDelayMs);
        }
        status = hw->use_tools_aci ? dravo_tools_aci_send_cmd(hw, desc, buf, buf_size)
                                   : dravo_aci_send_cmd_sc(hw, desc, buf, buf_size);
        // The hook is optional and receives the descriptor as the firmware answered it. Its
        // failure is only logged; the command still counts as successful.
        if (status == DRAVO_SUCCESS && check_reset_level && hw->ruvik.check_reset_level != nullptr &&
            hw->ruvik.check_reset_level(hw->adapter_handle, desc) != KOP_SUCCESS) {
            dravo_debug_print(DRAVO_DEBUG_TOOLS, "Cannot check required reset level\n");
        }
        // Only the firmware's busy code leads to another attempt. Timeouts, a busy register set
        // and parameter errors leave aci_last_status at 0 and end the loop at once.
        if (status == DRAVO_SUCCESS || hw->ruvik.aci_last_status != DRAVO_ACI_RC_EBUSY) break;
    }
    return status;
}

bool dravo_aci_check_event_pending(dravo_hw* hw) {
    return (dravo_rd32(hw, DRAVO_ACI_HICR) & DRAVO_ACI_HICR_EVENT_PENDING) != 0;
}

int32_t dravo_aci_get_event(dravo_hw* hw, dravo_aci_event* event, bool* pending) {
    DRAVO_DEBUGFUNC();
    // The event buffer is optional, but pointer and size must be given together or both left
    // empty.
    if (event == nullptr || (event->msg_buf != nullptr) != (event->buf_len != 0)) return DRAVO_ERR_PARAM;
    // Held over the pending check, the retrieval and the second check, so that another thread
    // using this lock cannot take the event in between.
    dravo_acquire_lock(&hw->ruvik.aci_lock);
    int32_t result = DRAVO_ERR_ACI_NO_EVENTS;
    if (dravo_aci_check_event_pending(hw)) {
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_GET_EVENT);
        // Calls the execute routine directly because the lock is already held and
        // dravo_aci_send_cmd_sc would take it again. Events therefore come from the direct set
        // even when use_tools_aci is set.
        result = dravo_aci_send_cmd_execute(hw, &desc, event->msg_buf, event->buf_len);
        if (result == DRAVO_SUCCESS) {
            // A delivered event brings its own opcode; getting the request's opcode back means
            // there was no event to hand over.
            if (desc.opcode == DRAVO_ACI_OPC_GET_EVENT) {
                result = DRAVO_ERR_ACI_NO_EVENTS;
            } else {
                // The firmware's length can exceed the caller's buffer: 600 returned for a
                // 512-byte buffer is reported as 512, which is all Exchange copied.
                event->msg_len = std::min(desc.datalen, event->buf_len);
                event->desc = desc;
                // Written only when an event was delivered; on the other paths the caller's
                // variable keeps its old value.
                if (pending != nullptr) *pending = dravo_aci_check_event_pending(hw);
            }
        }
    }
    dravo_release_lock(&hw->ruvik.aci_lock);
    return result;
}

int32_t dravo_aci_set_pf_context(dravo_hw* hw, uint8_t pf_num) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_SET_PF_CONTEXT);
    desc.params[0] = pf_num;
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

void dravo_aci_debug(dravo_hw* hw, const dravo_aci_desc* desc, const void* buf, uint16_t buf_len) {
    if (hw == nullptr || desc == nullptr) return;
    constexpr const char* kName = "dravo_aci_debug";
    dravo_debug(kName, "CQ CMD: opcode 0x%04X, flags 0x%04X, datalen 0x%04X, retval 0x%04X\n", desc->opcode,
                desc->flags, desc->datalen, desc->retval);
    dravo_debug(kName, "\tcookie (h,l) 0x%08X 0x%08X\n", desc->cookie_high, desc->cookie_low);
    dravo_debug(kName, "\tparam (0,1)  0x%08X 0x%08X\n", dravo_aci_desc_dword(desc, 4), dravo_aci_desc_dword(desc, 5));
    dravo_debug(kName, "\taddr (h,l)   0x%08X 0x%08X\n", dravo_aci_desc_dword(desc, 6), dravo_aci_desc_dword(desc, 7));
    // A request that only receives has none of these flags, so its still unfilled buffer is not
    // dumped before sending.
    constexpr uint16_t kCarriesData = DRAVO_ACI_FLAG_DD | DRAVO_ACI_FLAG_CMP | DRAVO_ACI_FLAG_RD;
    if (buf != nullptr && desc->datalen != 0 && (desc->flags & kCarriesData) != 0) {
        dravo_debug(kName, "Buffer:\n");
        // The shorter length wins, which hides the padding: a 5-byte buffer rounded to 8 prints 5
        // bytes.
        dravo_aci_debug_array(hw, 16, static_cast<const uint8_t*>(buf), std::min(buf_len, desc->datalen));
    }
}

void dravo_aci_debug_array(dravo_hw* hw, uint32_t row_size, const uint8_t* data, uint32_t len) {
    if (hw == nullptr || data == nullptr || len == 0 || row_size == 0) return;
    // Tested once up front to spare the formatting work when the output would be dropped.
    if (!KopIsDebugPrintEnabled(DRAVO_DEBUG_MESSAGE)) return;
    // With rows of 16, 20 bytes give a full row at 0x0000 and a row of 4 at 0x0010. A full row
    // takes 9 + 16 * 5 = 89 characters and fits the 128-byte text.
    for (uint32_t row = 0; row < len; row += row_size) {
        char text[128] = {};
        size_t used = static_cast<size_t>(std::snprintf(text, sizeof(text), "0x%04X : ", row));
        for (uint32_t i = row; i < std::min(len, row + row_size) && used < sizeof(text); ++i) {
            // snprintf returns the length it wanted to write, so used can pass the end of text for
            // long rows; the loop condition and the newline test both guard against that.
            used += static_cast<size_t>(std::snprintf(text + used, sizeof(text) - used, "0x%02X ", data[i]));
        }
        // The newline replaces the terminator; the zero-filled array supplies the next one, which
        // is why the last byte is kept free.
        if (used < sizeof(text) - 1) text[used] = '\n';
        dravo_debug("dravo_aci_debug_array", "%s", text);
    }
}
