// Module 8's NVM layer over the admin queue: the NVM resource, the NVM commands and the shadow RAM.
#include "halvx_nvm.h"

#include <cstring>

#include "halvx_controlq.h"
#include "halvx_ids.h"
#include "halvx_osdep.h"
#include "kop.h"
#include "kopaqrecord.h"

namespace {

// Turns NVM and shadow-RAM requests into admin-queue commands: a halvx_aq_ function fills a
// default descriptor, sets its parameters, sends it on hw->cq and reads any answer back from the
// same descriptor. The _aq readers, __halvx_write_sr_word and the calculate and update checksum
// functions take no NVM resource, so the caller must hold it; the locked reader, halvx_read_sr_buf
// and the validate functions take and free it themselves. halvx_init_nvm comes first, as it sets
// sr_size, which bounds word access, and blank_nvm_mode, which turns the resource requests off.
constexpr const char* kHalvxNvmFile = "adapters/module8/halvx_nvm";
constexpr uint32_t kHalvxResRetryMs = 10;
constexpr uint32_t kHalvxReleaseRetryMs = 1;
// Holds 2048 words, the amount summed in one pass of the checksum loop.
constexpr uint32_t kHalvxChecksumBufferBytes = 4096;
constexpr uint32_t kHalvxMinChecksumWords = 64;
constexpr uint32_t kHalvxWriteOffsetLimit = 0x1000000;
constexpr uint32_t kHalvxNvmDebug = 0x80;
constexpr uint32_t kHalvxResDebug = 0x20000;

// Common body of the NVM read and update commands. length serves both as the length field of the
// command and as the size of the data buffer, so data must hold at least that many bytes.
int32_t HalvxNvmCommand(halvx_hw* hw, uint16_t opcode, uint8_t module, uint32_t offset, uint16_t length, void* data,
                        bool last, bool write) {
    if (offset > HALVX_AQ_NVM_MAX_OFFSET) return HALVX_ERR_PARAM;
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, opcode);
    // Set just for commands whose buffer carries data to the firmware; a read leaves it clear
    // because the firmware fills the buffer.
    if (write) desc.flags |= HALVX_AQ_FLAG_RD;
    halvx_aqc_nvm params{};
    params.cmd_flags = last ? HALVX_AQ_NVM_LAST_CMD : 0;
    params.module = module;
    params.length = length;
    params.offset = offset;
    KopSetAqParams(&desc, params);
    return halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, data, length, nullptr);
}

}  // namespace

int32_t halvx_aq_req_res(halvx_hw* hw, uint16_t resource, uint16_t access, uint32_t sdp, uint32_t* timeout) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_req_res);
    halvx_aqc_req_res params{};
    params.res_id = resource;
    params.access_type = access;
    params.req_timeout = sdp;
    KopSetAqParams(&desc, params);
    const int32_t status = halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, nullptr, 0, nullptr);
    // Copied out even when the command failed: halvx_acquire_res needs the timeout that comes with
    // a busy answer to know how long to retry.
    if (timeout != nullptr) *timeout = KopGetAqParams<halvx_aqc_req_res>(&desc).timeout;
    return status;
}

int32_t halvx_aq_release_res(halvx_hw* hw, uint16_t resource, uint32_t sdp) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_release_res);
    halvx_aqc_req_res params{};
    params.res_id = resource;
    params.req_timeout = sdp;
    KopSetAqParams(&desc, params);
    return halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, nullptr, 0, nullptr);
}

// Asks once and, if another owner holds the resource, asks again every 10 ms until the time
// reported by the first answer is used up. Errors other than busy are returned without a retry.
// HALVX_ERR_AQ_NO_WORK means the resource was not taken, so the caller must not release it.
int32_t halvx_acquire_res(halvx_hw* hw, uint16_t resource, uint16_t access) {
    uint32_t granted = 0;
    int32_t status = halvx_aq_req_res(hw, resource, access, 0, &granted);
    // The result is the same for both access types; only the message differs, since no work is an
    // expected answer to a write request alone.
    const auto no_work = [&]() {
        if (access == HALVX_RESOURCE_WRITE)
            halvx_debug(hw, kHalvxResDebug, "resource indicates no work to do.\n");
        else
            halvx_debug(hw, kHalvxResDebug, "Warning: HALVX_ERR_AQ_NO_WORK not expected\n");
        return HALVX_ERR_AQ_NO_WORK;
    };
    // This answer arrives as a general queue error with the detail in sq_last_status, so both have
    // to be tested. It gets its own code to set it apart from a real failure.
    if (status == HALVX_ERR_AQ_ERROR && hw->cq.sq_last_status == HALVX_AQ_RC_ENOWORK) return no_work();
    if (status == HALVX_SUCCESS) return HALVX_SUCCESS;
    halvx_debug(hw, kHalvxResDebug, "resource %d acquire type %d failed.\n", resource, access);
    // Taken once from the first answer. Later requests overwrite granted, but left is not
    // reloaded, so the total wait stays bounded.
    uint32_t left = granted;
    while (status == HALVX_ERR_AQ_ERROR && hw->cq.sq_last_status == HALVX_AQ_RC_EBUSY && left != 0) {
        halvx_msec_delay(kHalvxResRetryMs);
        // Stops at 0 instead of wrapping the unsigned value. A timeout of 25 runs 25, 15, 5, 0,
        // which makes three retries.
        left = left > kHalvxResRetryMs ? left - kHalvxResRetryMs : 0;
        status = halvx_aq_req_res(hw, resource, access, 0, &granted);
        if (status == HALVX_ERR_AQ_ERROR && hw->cq.sq_last_status == HALVX_AQ_RC_ENOWORK) return no_work();
        if (status == HALVX_SUCCESS) return HALVX_SUCCESS;
    }
    halvx_debug(hw, kHalvxResDebug, "resource acquire timed out.\n");
    return status;
}

// Tries again only when the release command itself timed out, 1 ms apart and at most
// sq_cmd_timeout times. Any other result ends the loop, and the caller is not told of a failure.
void halvx_release_res(halvx_hw* hw, uint16_t resource) {
    for (uint32_t i = 0; i < hw->cq.sq_cmd_timeout; ++i) {
        if (halvx_aq_release_res(hw, resource, 0) != HALVX_ERR_AQ_TIMEOUT) return;
        halvx_msec_delay(kHalvxReleaseRetryMs);
    }
}

// In blank mode this succeeds without sending a command, so callers need no special case for it.
int32_t halvx_acquire_nvm(halvx_hw* hw, uint16_t access) {
    if (hw->blank_nvm_mode != 0) return HALVX_SUCCESS;
    return halvx_acquire_res(hw, HALVX_NVM_RESOURCE_ID, access);
}

void halvx_release_nvm(halvx_hw* hw) {
    // Must test the same flag as halvx_acquire_nvm, or a resource that was never requested would
    // be released.
    if (hw->blank_nvm_mode == 0) halvx_release_res(hw, HALVX_NVM_RESOURCE_ID);
}

// offset and length are in bytes. last marks the final command of a series, as
// halvx_read_sr_buf_aq does for its last round.
int32_t halvx_aq_read_nvm(halvx_hw* hw, uint8_t module, uint32_t offset, uint16_t length, void* data, bool last) {
    return HalvxNvmCommand(hw, halvx_aqc_opc_nvm_read, module, offset, length, data, last, false);
}

// Success means the command was accepted; the update itself is confirmed later by an event. The
// word write passes last as false and the checksum update passes it as true.
int32_t halvx_aq_update_nvm(halvx_hw* hw, uint8_t module, uint32_t offset, uint16_t length, void* data, bool last) {
    return HalvxNvmCommand(hw, halvx_aqc_opc_nvm_update, module, offset, length, data, last, true);
}

// Names a whole module instead of a range: the offset stays 0, and the 0xFFFF length has no buffer
// behind it.
int32_t halvx_aq_erase_nvm(halvx_hw* hw, uint8_t module) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_nvm_erase);
    halvx_aqc_nvm params{};
    params.module = module;
    params.length = 0xFFFF;
    KopSetAqParams(&desc, params);
    return halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, nullptr, 0, nullptr);
}

int32_t halvx_aq_read_nvm_cfg(halvx_hw* hw, uint8_t flags, uint16_t field_id, void* data, uint16_t size,
                              uint16_t* elements) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_nvm_cfg_read);
    halvx_aqc_nvm_cfg params{};
    params.cmd_flags = flags;
    params.id = field_id;
    KopSetAqParams(&desc, params);
    const int32_t status = halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, data, size, nullptr);
    // The count comes from the returned descriptor and is stored only on success, so *elements
    // keeps its old value after an error.
    if (status == HALVX_SUCCESS && elements != nullptr) *elements = KopGetAqParams<halvx_aqc_nvm_cfg>(&desc).count;
    return status;
}

// The caller states how many elements the buffer holds; size is its length in bytes, and the two
// are not checked against each other.
int32_t halvx_aq_write_nvm_cfg(halvx_hw* hw, uint8_t flags, void* data, uint16_t size, uint16_t elements) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_nvm_cfg_write);
    desc.flags |= HALVX_AQ_FLAG_RD;
    halvx_aqc_nvm_cfg params{};
    params.cmd_flags = flags;
    params.count = elements;
    KopSetAqParams(&desc, params);
    return halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, data, size, nullptr);
}

// Has the firmware verify the checksum itself. A successful status says just that the command ran;
// the verdict is in answer, which halvx_nvm_validate_checksum compares with the correct code.
int32_t halvx_aq_nvm_checksum(halvx_hw* hw, uint16_t* answer) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_nvm_checksum);
    halvx_aqc_nvm_checksum params{};
    params.flags = HALVX_AQ_NVM_CHECKSUM_VERIFY;
    KopSetAqParams(&desc, params);
    const int32_t status = halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, nullptr, 0, nullptr);
    if (status == HALVX_SUCCESS && answer != nullptr) *answer = KopGetAqParams<halvx_aqc_nvm_checksum>(&desc).checksum;
    return status;
}

// Reads one word without taking the NVM resource. Word 0x10 becomes a 2-byte read at byte offset
// 0x20. The value goes through a local, so *data is untouched on error.
int32_t halvx_read_sr_word_aq(halvx_hw* hw, uint32_t word, uint16_t* data) {
    if (word >= hw->sr_size) {
        halvx_debug(hw, kHalvxNvmDebug, "NVM error: offset beyond SR lmt.\n");
        return HALVX_ERR_PARAM;
    }
    uint16_t value = 0;
    const int32_t status = halvx_aq_read_nvm(hw, 0, 2 * word, sizeof(value), &value, true);
    if (status == HALVX_SUCCESS) *data = value;
    return status;
}

// For single reads by callers that do not hold the resource; whoever already holds it should use
// halvx_read_sr_word_aq.
int32_t halvx_read_sr_word_locked(halvx_hw* hw, uint32_t word, uint16_t* data) {
    int32_t status = halvx_acquire_nvm(hw, HALVX_RESOURCE_READ);
    if (status != HALVX_SUCCESS) return status;
    status = halvx_read_sr_word_aq(hw, word, data);
    halvx_release_nvm(hw);
    return status;
}

// Sizes the shadow RAM, detects blank mode and then caches the version words. It stops at the
// first failed read, so fields set before that point keep their new values.
int32_t halvx_init_nvm(halvx_hw* hw) {
    // Bits 5 to 7 give the size as a power of two: a register value of 0xC0 yields code 6, and 512
    // << 6 is 32768 words. It has to be known before the reads below, which are checked against
    // sr_size.
    const uint32_t size_code = (halvx_rd32(hw, HALVX_GLNVM_GENS) >> 5) & 0x7;
    hw->sr_size = static_cast<uint16_t>(512u << size_code);
    if ((halvx_rd32(hw, HALVX_GLNVM_FLA) & 0x40) == 0) {
        hw->blank_nvm_mode = 1;
        halvx_debug(hw, 0, "NVM init error: unsupported blank mode.\n");
        return HALVX_ERR_NVM_BLANK_MODE;
    }
    // Cleared before the first read, because a value left from before would make the reads run
    // without the NVM resource.
    hw->blank_nvm_mode = 0;
    struct Step {
        uint32_t word;
        const char* failure;
    };
    // Shared by all the reads below, so each result must be copied before the next one overwrites
    // it.
    uint16_t value = 0;
    const auto read = [&](const Step& step) {
        const int32_t status = halvx_read_sr_word_locked(hw, step.word, &value);
        if (status != HALVX_SUCCESS) halvx_debug(hw, 0, "%s", step.failure);
        return status;
    };
    int32_t status = read({HALVX_SR_NVM_DEV_STARTER_VERSION, "Failed to read DEV starter version.\n"});
    if (status != HALVX_SUCCESS) return status;
    hw->dev_starter_version = value;
    status = read({HALVX_SR_NVM_EETRACK_LO, "Failed to read EETRACK lo.\n"});
    if (status != HALVX_SUCCESS) return status;
    const uint16_t etrack_lo = value;
    status = read({HALVX_SR_NVM_EETRACK_HI, "Failed to read EETRACK hi.\n"});
    if (status != HALVX_SUCCESS) return status;
    hw->etrack_id = uint32_t{value} << 16 | etrack_lo;
    status = read({HALVX_SR_BOOT_CONFIG_PTR, "Failed to read BOOT_CONFIG_PTR.\n"});
    if (status != HALVX_SUCCESS) return status;
    // The OEM version is found through this pointer. Kept in 32 bits so that adding the offset
    // cannot wrap; a result beyond the shadow RAM is refused by the word read.
    const uint32_t boot = value;
    status = read({boot + HALVX_SR_OEM_VERSION_HI, "Failed to read OEM_VER hi.\n"});
    if (status != HALVX_SUCCESS) return status;
    const uint16_t oem_hi = value;
    status = read({boot + HALVX_SR_OEM_VERSION_LO, "Failed to read OEM_VER lo.\n"});
    if (status != HALVX_SUCCESS) return status;
    hw->oem_ver = uint32_t{oem_hi} << 16 | value;
    return HALVX_SUCCESS;
}

// Splits the request so that no command crosses a sector boundary. On return *words holds the
// number of words actually read, also after an error, and the data before that point is valid. A
// count of 0 sends nothing and succeeds.
int32_t halvx_read_sr_buf_aq(halvx_hw* hw, uint32_t word, uint16_t* words, uint16_t* data) {
    const uint32_t count = *words;
    uint32_t done = 0;
    int32_t status = HALVX_SUCCESS;
    while (done < count) {
        const uint32_t position = word + done;
        const uint32_t remaining = count - done;
        uint32_t round = remaining;
        // An unaligned start is first brought up to the next boundary. With sectors of S words, a
        // read of 30 words from S - 10 takes 10 words and then 20 from the start of the next
        // sector.
        if (position % HALVX_SR_SECTOR_WORDS != 0) {
            const uint32_t to_boundary = HALVX_SR_SECTOR_WORDS - position % HALVX_SR_SECTOR_WORDS;
            if (round > to_boundary) round = to_boundary;
        } else if (round > HALVX_SR_SECTOR_WORDS) {
            round = HALVX_SR_SECTOR_WORDS;
        }
        // Tested for each round, so a request that runs past the end still delivers the rounds
        // before it.
        if (position + round > hw->sr_size) {
            halvx_debug(hw, kHalvxNvmDebug, "NVM error: offset beyond SR lmt.\n");
            status = HALVX_ERR_PARAM;
            break;
        }
        if (round > HALVX_SR_SECTOR_WORDS) {
            halvx_debug(hw, kHalvxNvmDebug, "NVM error: tried to access %d words, limit is %d.\n", round,
                        HALVX_SR_SECTOR_WORDS);
            status = HALVX_ERR_PARAM;
            break;
        }
        if (position / HALVX_SR_SECTOR_WORDS != (position + round - 1) / HALVX_SR_SECTOR_WORDS) {
            halvx_debug(hw, kHalvxNvmDebug, "NVM error: cannot spread over two sectors.\n");
            status = HALVX_ERR_PARAM;
            break;
        }
        // True only for the round that completes the request, which closes the series for the
        // firmware.
        const bool last = done + round == count;
        status = halvx_aq_read_nvm(hw, 0, 2 * position, static_cast<uint16_t>(2 * round), data + done, last);
        if (status != HALVX_SUCCESS) break;
        done += round;
    }
    *words = static_cast<uint16_t>(done);
    return status;
}

// Takes the resource once for the whole buffer, so the rounds of a long read are not split by
// another owner.
int32_t halvx_read_sr_buf(halvx_hw* hw, uint32_t word, uint16_t* words, uint16_t* data) {
    int32_t status = halvx_acquire_nvm(hw, HALVX_RESOURCE_READ);
    if (status != HALVX_SUCCESS) return status;
    status = halvx_read_sr_buf_aq(hw, word, words, data);
    halvx_release_nvm(hw);
    return status;
}

// Sends one word and returns without waiting for the completion event; the caller holds write
// access and does the waiting.
int32_t __halvx_write_sr_word(halvx_hw* hw, uint32_t word, uint16_t value) {
    if (word + 1 > hw->sr_size) {
        halvx_debug(hw, kHalvxNvmDebug, "NVM error: offset beyond SR lmt.\n");
        return HALVX_ERR_PARAM;
    }
    // Keeps the byte offset within 24 bits. It also stops word 0xFFFFFFFF, whose + 1 wraps to 0 in
    // the check above: doubled it is 0xFFFFFFFE, over the limit.
    if (2 * word >= kHalvxWriteOffsetLimit) return HALVX_ERR_PARAM;
    uint16_t data = value;
    return halvx_aq_update_nvm(hw, 0, 2 * word, sizeof(data), &data, false);
}

// Adds up the shadow RAM in passes of 2048 words, leaving out the checksum word and two modules,
// and subtracts the sum from a fixed base. *checksum is set only if every read worked.
int32_t halvx_calc_sr_checksum(halvx_hw* hw, uint16_t* checksum) {
    auto* block = static_cast<uint16_t*>(KopAllocateMemory(kHalvxChecksumBufferBytes, kHalvxNvmFile, __LINE__));
    if (block == nullptr) return HALVX_ERR_NO_MEMORY;
    uint16_t vpd = 0;
    uint16_t alt = 0;
    // Both module pointers are needed before the scan, as each word's offset is compared with
    // them.
    int32_t status = halvx_read_sr_word_aq(hw, HALVX_SR_VPD_PTR, &vpd);
    if (status == HALVX_SUCCESS) status = halvx_read_sr_word_aq(hw, HALVX_SR_PCIE_ALT_AUTO_LOAD_PTR, &alt);
    uint16_t sum = 0;
    const uint32_t per_block = kHalvxChecksumBufferBytes / 2;
    for (uint32_t first = 0; status == HALVX_SUCCESS && first < hw->sr_size; first += per_block) {
        // The last pass may be shorter: 3000 words are read as 2048 and then 952.
        uint16_t words = static_cast<uint16_t>(hw->sr_size - first < per_block ? hw->sr_size - first : per_block);
        status = halvx_read_sr_buf_aq(hw, first, &words, block);
        for (uint32_t i = 0; status == HALVX_SUCCESS && i < words; ++i) {
            const uint32_t at = first + i;
            // The stored checksum cannot be part of its own sum, or writing it would change the
            // result.
            if (at == HALVX_SR_SW_CHECKSUM_WORD) continue;
            // The two modules lie where the NVM's pointers say, so the ranges left out can differ
            // between images.
            if (at >= vpd && at < vpd + HALVX_SR_VPD_MODULE_WORDS) continue;
            if (at >= alt && at < alt + HALVX_SR_PCIE_ALT_MODULE_WORDS) continue;
            // Wraps at 16 bits on purpose: 0xFFFF + 2 becomes 1.
            sum = static_cast<uint16_t>(sum + block[i]);
        }
    }
    // The covered words plus the stored checksum thus give the base, modulo 65536. For a sum of
    // 0x1234 the stored word is the base minus 0x1234.
    if (status == HALVX_SUCCESS) *checksum = static_cast<uint16_t>(HALVX_SR_SW_CHECKSUM_BASE - sum);
    KopFreeMemory(block, kHalvxNvmFile, __LINE__);
    return status;
}

// Computes and sends the new checksum, then returns without waiting for the event; the caller
// waits and holds write access throughout.
int32_t halvx_update_sr_checksum(halvx_hw* hw) {
    uint16_t checksum = 0;
    int32_t status = halvx_calc_sr_checksum(hw, &checksum);
    if (status != HALVX_SUCCESS) return status;
    if (hw->sr_size < kHalvxMinChecksumWords) return HALVX_ERR_PARAM;
    return halvx_aq_update_nvm(hw, 0, 2 * HALVX_SR_SW_CHECKSUM_WORD, sizeof(checksum), &checksum, true);
}

// Computes the checksum in software and compares it with the stored word. The computed value is
// handed out on a mismatch too, so a caller can show it.
int32_t halvx_validate_sr_checksum(halvx_hw* hw, uint16_t* checksum) {
    int32_t status = halvx_acquire_nvm(hw, HALVX_RESOURCE_READ);
    if (status != HALVX_SUCCESS) return status;
    uint16_t computed = 0;
    status = halvx_calc_sr_checksum(hw, &computed);
    // Has to come before the locked read below, which requests the same resource again.
    halvx_release_nvm(hw);
    if (status != HALVX_SUCCESS) return status;
    uint16_t stored = 0;
    status = halvx_read_sr_word_locked(hw, HALVX_SR_SW_CHECKSUM_WORD, &stored);
    if (status != HALVX_SUCCESS) return status;
    if (checksum != nullptr) *checksum = computed;
    return stored == computed ? HALVX_SUCCESS : HALVX_ERR_NVM_CHECKSUM;
}

// Leaves the calculation to the firmware, unlike halvx_validate_sr_checksum, which reads and adds
// up the words itself.
int32_t halvx_nvm_validate_checksum(halvx_hw* hw) {
    int32_t status = halvx_acquire_nvm(hw, HALVX_RESOURCE_READ);
    if (status != HALVX_SUCCESS) return status;
    uint16_t answer = 0;
    status = halvx_aq_nvm_checksum(hw, &answer);
    halvx_release_nvm(hw);
    if (status != HALVX_SUCCESS) return status;
    return answer == HALVX_AQ_NVM_CHECKSUM_CORRECT ? HALVX_SUCCESS : HALVX_ERR_NVM_CHECKSUM;
}

// The PBA block lies wholly inside the shadow RAM: its pointer and its size word come from the NVM.
int32_t halvx_read_pba_string(halvx_hw* hw, uint8_t* text, uint32_t length) {
    if (text == nullptr) return HALVX_ERR_PARAM;
    uint16_t flags = 0;
    int32_t status = halvx_read_sr_word_locked(hw, HALVX_SR_PBA_FLAGS, &flags);
    // A flag word with any other value means there is no block to follow, so the pointer is not
    // used.
    if (status != HALVX_SUCCESS || flags != HALVX_SR_PBA_FLAGS_VALID) {
        halvx_debug(hw, 0, "Failed to read PBA flags or flag is invalid.\n");
        return status != HALVX_SUCCESS ? status : HALVX_ERR_PARAM;
    }
    uint16_t pointer = 0;
    status = halvx_read_sr_word_locked(hw, HALVX_SR_PBA_BLOCK_PTR, &pointer);
    if (status != HALVX_SUCCESS) {
        halvx_debug(hw, 0, "Failed to read PBA Block pointer.\n");
        return status;
    }
    uint16_t size = 0;
    status = halvx_read_sr_word_locked(hw, pointer, &size);
    if (status != HALVX_SUCCESS) {
        halvx_debug(hw, 0, "Failed to read PBA Block size.\n");
        return status;
    }
    // The size word counts itself, so 0 is impossible in a valid block. The sum is taken in 32
    // bits because two 16-bit values can exceed 65535.
    if (size == 0 || uint32_t{pointer} + size > hw->sr_size) {
        halvx_debug(hw, 0, "Failed to read PBA Block size.\n");
        return HALVX_ERR_PARAM;
    }
    // Each word after the size word gives two characters, plus one byte for the terminator: size 6
    // means 5 words, 10 characters and a buffer of at least 11 bytes. Size 1 is an empty string.
    if (length < 2u * (size - 1u) + 1u) {
        halvx_debug(hw, 0, "Buffer to small for PBA data.\n");
        return HALVX_ERR_PARAM;
    }
    // Starts at 1 to step over the size word. Each read takes and frees the NVM resource by
    // itself. If one fails, text is left partly filled and without a terminator.
    for (uint32_t i = 1; i < size; ++i) {
        uint16_t word = 0;
        status = halvx_read_sr_word_locked(hw, pointer + i, &word);
        if (status != HALVX_SUCCESS) {
            halvx_debug(hw, 0, "Failed to read PBA Block word %d.\n", i);
            return status;
        }
        // The high byte is the first character: 0x4B31 becomes "K1".
        text[2 * (i - 1)] = static_cast<uint8_t>(word >> 8);
        text[2 * (i - 1) + 1] = static_cast<uint8_t>(word);
    }
    text[2 * (size - 1)] = 0;
    return HALVX_SUCCESS;
}
