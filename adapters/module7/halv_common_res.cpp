// 100G shared code: firmware resource locks and the allocation of shared hardware resources.
#include "halv_common.h"

#include "halv_controlq.h"
#include "halv_osdep.h"

// ---- resource locks ----

namespace {

// Takes and returns resources that the firmware arbitrates, using admin commands in two families.
// For locks, halv_acquire_res repeats halv_aq_req_res until the lock is granted, there is no work
// or the wait runs out, and halv_release_res gives it back. For shared hardware resources,
// halv_alloc_hw_res and halv_free_hw_res pack a buffer and send it through halv_aq_alloc_free_res,
// which also passes the allocated numbers back in that buffer. Multi-byte fields are stored low
// byte first, so the layout does not depend on the host.
constexpr uint16_t kOpcRequestResource = 0x0008;
constexpr uint16_t kOpcReleaseResource = 0x0009;
constexpr uint32_t kCommonAcquirePollMs = 10;
// A release that keeps timing out is sent again at most this many times (see halv_release_res).
constexpr uint32_t kReleaseResends = 10;

}  // namespace

// Here timeout goes in as the time to request and comes back as the time the firmware answered, or
// as 0 when asking again is pointless. halv_acquire_res relies on that 0 to stop polling.
int32_t halv_aq_req_res(halv_hw* hw, uint16_t res, uint16_t access, uint32_t* timeout) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_req_res");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcRequestResource);
    desc.params[0] = static_cast<uint8_t>(res);
    desc.params[1] = static_cast<uint8_t>(res >> 8);
    desc.params[2] = static_cast<uint8_t>(access);
    desc.params[3] = static_cast<uint8_t>(access >> 8);
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, *timeout);
    *timeout = 0;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    // Read after the send, because the answer arrives in the same descriptor that carried the
    // request.
    const uint32_t returned = halv_desc_param(&desc, HALV_AQ_PARAM1);
    if (res == HALV_GLOBAL_CFG_LOCK_RES_ID) {
        // A refused command carries no lock status: the lock is not held, and with the timeout
        // left at 0 it is not asked for again (the send has already retried a busy firmware).
        if (status != HALV_SUCCESS) return HALV_ERR_AQ_ERROR;
        // The shift binds tighter than the OR, so bytes 0x02, 0x00 give 2.
        const uint16_t lock_status = static_cast<uint16_t>(desc.params[12] | desc.params[13] << 8);
        if (lock_status == 2) return HALV_ERR_AQ_NO_WORK;
        // An error with a non-zero time means the lock is held elsewhere for now, which keeps the
        // loop in halv_acquire_res going.
        if (lock_status == 1) {
            *timeout = returned;
            return HALV_ERR_AQ_ERROR;
        }
        if (lock_status == 0) {
            *timeout = returned;
            return HALV_SUCCESS;
        }
        // An unknown lock status leaves the time at 0, so it counts as a final refusal.
        return HALV_ERR_AQ_ERROR;
    }
    if (res == HALV_NVM_RES_ID && status != HALV_SUCCESS) {
        *timeout = returned;
        return HALV_ERR_AQ_ERROR;
    }
    // Apart from success, a busy firmware is the one case here that hands back a time to wait.
    // Other failures keep the 0 and end the polling.
    if (status == HALV_SUCCESS || hw->cq[HALV_CQ_ADMIN].last_fw_status == HALV_AQ_RC_EBUSY) *timeout = returned;
    return status;
}

int32_t halv_acquire_res(halv_hw* hw, uint16_t res, uint16_t access, uint32_t timeout) {
    halv_debug(hw, 0x1, "%s\n", "halv_acquire_res");
    uint32_t returned = timeout;
    int32_t status = halv_aq_req_res(hw, res, access, &returned);
    if (status != HALV_SUCCESS && status != HALV_ERR_AQ_NO_WORK) {
        halv_debug(hw, 0x20000, "resource %d acquire type %d failed.\n", res, access);
        uint32_t remaining = returned;
        // The budget is set by the first answer and drops 10 ms a round, not counting the time the
        // commands take. A first answer of 35 runs 35, 25, 15, 5, 0, so four more requests at
        // most. A later answer of 0 ends the loop early.
        while (status != HALV_SUCCESS && status != HALV_ERR_AQ_NO_WORK && returned != 0 && remaining != 0) {
            halv_msec_delay(kCommonAcquirePollMs);
            status = halv_aq_req_res(hw, res, access, &returned);
            if (status == HALV_SUCCESS || status == HALV_ERR_AQ_NO_WORK) break;
            remaining = remaining > kCommonAcquirePollMs ? remaining - kCommonAcquirePollMs : 0;
        }
        if (status != HALV_SUCCESS && status != HALV_ERR_AQ_NO_WORK) {
            halv_debug(hw, 0x20000, "resource acquire timed out.\n");
        }
    }
    // No work is passed on to the caller unchanged, and the lock is then not held. Just the
    // message depends on the access type.
    if (status == HALV_ERR_AQ_NO_WORK) {
        if (access == HALV_RES_WRITE) {
            halv_debug(hw, 0x20000, "resource indicates no work to do.\n");
        } else {
            halv_debug(hw, 0x20000, "Warning: HALV_ERR_AQ_NO_WORK not expected\n");
        }
    }
    return status;
}

namespace {

int32_t SendRelease(halv_hw* hw, uint16_t res) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_release_res");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcReleaseResource);
    desc.params[0] = static_cast<uint8_t>(res);
    desc.params[1] = static_cast<uint8_t>(res >> 8);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

}  // namespace

void halv_release_res(halv_hw* hw, uint16_t res) {
    halv_debug(hw, 0x1, "%s\n", "halv_release_res");
    // A time-out on the rings already costs the queue's full poll count; resending as often as
    // that count would keep a firmware that never answers in time busy for days, so the resends
    // stop after a few.
    const uint32_t resends = hw->cq[HALV_CQ_ADMIN].poll_limit < kReleaseResends ? hw->cq[HALV_CQ_ADMIN].poll_limit
                                                                                 : kReleaseResends;
    int32_t status = SendRelease(hw, res);
    // A time-out is the one result worth sending again; any other status ends the release. With
    // ten resends the command goes out eleven times at most, and the caller is not told the
    // outcome.
    for (uint32_t retry = 0; status == HALV_ERR_AQ_TIMEOUT && retry < resends; ++retry) {
        halv_msec_delay(1);
        status = SendRelease(hw, res);
    }
}

// ---- shared hardware resources ----

int32_t halv_aq_alloc_free_res(halv_hw* hw, uint16_t count, void* buf, uint16_t buf_size, uint16_t opcode,
                               halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_alloc_free_res");
    // The minimum is two bytes per entry, so a count of 4 needs at least 8 bytes.
    if (buf == nullptr || buf_size < 2u * count) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    // Marks the buffer as data for the firmware to read; an allocation gets its answer in the same
    // buffer.
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>(count);
    desc.params[1] = static_cast<uint8_t>(count >> 8);
    return halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
}

namespace {

constexpr uint16_t kOpcAllocRes = 0x0208;
constexpr uint16_t kOpcFreeRes = 0x0209;

// The resource buffer: type, number, then the elements; its length is kept to 16 bits.
uint8_t* BuildResBuffer(halv_hw* hw, uint16_t type, uint16_t number, const uint16_t* elements, uint16_t* length) {
    *length = static_cast<uint16_t>(4u + 2u * number);
    // Computed in 32 bits so that the allocation does not wrap with the length. For 32766 entries
    // the size is 65536 while the 16-bit length becomes 0.
    const uint32_t size = 4u + 2u * number;
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, size));
    if (buf == nullptr) return nullptr;
    buf[0] = static_cast<uint8_t>(type);
    buf[1] = static_cast<uint8_t>(type >> 8);
    buf[2] = static_cast<uint8_t>(number);
    buf[3] = static_cast<uint8_t>(number >> 8);
    // An allocation passes no elements: their places stay unwritten here and are read after the
    // firmware has answered.
    if (elements != nullptr) {
        for (uint32_t i = 0; i < number; ++i) {
            buf[4 + 2 * i] = static_cast<uint8_t>(elements[i]);
            buf[5 + 2 * i] = static_cast<uint8_t>(elements[i] >> 8);
        }
    }
    return buf;
}

}  // namespace

int32_t halv_alloc_hw_res(halv_hw* hw, uint16_t type, uint16_t number, bool from_bottom, uint16_t* elements) {
    // A type of 0x05 becomes 0x2005, or 0x3005 when taken from the bottom.
    const uint16_t res_type = static_cast<uint16_t>(type | 0x2000 | (from_bottom ? 0x1000 : 0));
    uint16_t length = 0;
    uint8_t* buf = BuildResBuffer(hw, res_type, number, nullptr, &length);
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = HALV_ERR_PARAM;
    // Refuses the wrapped length of 32766 entries before anything is sent; status then stays
    // HALV_ERR_PARAM.
    if (length != 0) {
        // The count is 1 because the buffer holds a single request; how many resources it asks for
        // is in its number field.
        status = halv_aq_alloc_free_res(hw, 1, buf, length, kOpcAllocRes, nullptr);
        if (status == HALV_SUCCESS && elements != nullptr) {
            // The caller's array must have room for number entries; it is left untouched on
            // failure.
            for (uint32_t i = 0; i < number; ++i) elements[i] = halv_load_le16(buf + 4 + 2 * i);
        }
    }
    halv_free(hw, buf);
    return status;
}

int32_t halv_free_hw_res(halv_hw* hw, uint16_t type, uint16_t number, const uint16_t* elements) {
    uint16_t length = 0;
    uint8_t* buf = BuildResBuffer(hw, type, number, elements, &length);
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    // Here the count is the number of elements, so the size check in halv_aq_alloc_free_res also
    // stops a wrapped length: 0 is less than 65532.
    const int32_t status = halv_aq_alloc_free_res(hw, number, buf, length, kOpcFreeRes, nullptr);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2000, "CQ CMD Buffer:\n");
        halv_trace_bytes(hw, 0x2000, 16, 1, buf, length);
    }
    halv_free(hw, buf);
    return status;
}
