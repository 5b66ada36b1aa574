// 100G shared code: the switch configuration the firmware reports at bring-up, the VSI commands
// and the VSI table of the hardware record, switch resources, VSI group rules and thresholds.
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

// These opcodes go into the descriptor through halv_fill_dflt_direct_cmd_desc, except for the
// allocate and free codes, which SwVsiResource passes on to halv_aq_alloc_free_res.
constexpr uint16_t kSwVsiOpcGetSwCfg = 0x0200;
constexpr uint16_t kSwVsiOpcGetResAlloc = 0x0204;
constexpr uint16_t kSwVsiOpcAllocRes = 0x0208;
constexpr uint16_t kSwVsiOpcFreeRes = 0x0209;
constexpr uint16_t kSwVsiOpcGetResDescs = 0x020A;
constexpr uint16_t kSwVsiOpcAddVsi = 0x0210;
constexpr uint16_t kSwVsiOpcUpdateVsi = 0x0211;
constexpr uint16_t kSwVsiOpcGetVsiParams = 0x0212;
constexpr uint16_t kSwVsiOpcFreeVsi = 0x0213;
constexpr uint16_t kSwVsiOpcAddUpdateGroupRule = 0x0260;
constexpr uint16_t kSwVsiOpcDeleteGroupRule = 0x0261;
constexpr uint16_t kSwVsiOpcSetThresholds = 0x0280;
constexpr uint16_t kSwVsiOpcGetThresholds = 0x0281;

constexpr uint16_t kSwVsiNumValid = 0x8000;  // the VSI number in the descriptor is given
// Ten bits, so a number lies between 0 and 1023. The mask strips the type bits of a switch element
// and the flag bits of a VSI answer.
constexpr uint16_t kSwVsiNumMask = 0x3FF;
// The first two switch thresholds are 19 bits wide; the third is passed unmasked.
constexpr uint32_t kSwVsiThresholdMask = 0x7FFFF;
// Rule IDs have six bits, which matches the 0x3F masks applied when a rule is added or updated.
constexpr uint16_t kSwVsiMaxGroupRule = 63;

// Builds the value byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters: the bytes 0x34, 0x12 give 0x1234.
uint16_t SwVsiGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void SwVsiPut16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
// Offsets count from the start of the descriptor, whose parameters begin at byte 16. Offset 20
// therefore reads params[4] and params[5]; an offset below 16 would wrap around and is not
// allowed.
uint16_t SwVsiParam16(const halv_aq_desc* desc, uint32_t offset) { return SwVsiGet16(desc->params + (offset - 16)); }
void SwVsiSetParam16(halv_aq_desc* desc, uint32_t offset, uint16_t value) {
    SwVsiPut16(desc->params + (offset - 16), value);
}

// The firmware words 1 and 2 every VSI command answers in bytes 20-23.
void SwVsiTakeWords(const halv_aq_desc* desc, halv_vsi_ctx* vsi_ctx) {
    // An answer overwrites the request's parameters in the same descriptor, so callers take these
    // words after a successful send and not before.
    vsi_ctx->vsis_allocd = SwVsiParam16(desc, 20);
    vsi_ctx->vsis_unallocated = SwVsiParam16(desc, 22);
}

// The record a port element fills: with several ports the J-th valid port's, else the only one.
// None when that index has no record.
halv_port_info* SwCfgPortRecord(halv_hw* hw, uint8_t j) {
    // In single-port mode one record is accepted, so an index other than 0 gives nullptr. Callers
    // have to test for that before they touch the record.
    const uint8_t index = halv_get_nth_port_index(hw, j);
    const uint32_t records = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    if (index == HALV_INVALID_PORT_INDEX || index >= records) return nullptr;
    return &hw->port_info[index];
}

// The configuration holds at most 768 VSIs and a port element per port record: a firmware that
// still names a next element after this many pages never reaches the last one.
constexpr uint32_t kSwCfgMaxPages = 1024;

// Counts one more page of 0x0200; false (logged) when the paging has run past its bound.
bool SwCfgNextPage(halv_hw* hw, uint32_t* pages) {
    // The counter is raised before the test, so page 1024 still passes and page 1025 is refused.
    // Callers ask before they send, which caps one run at 1024 requests.
    if (++*pages <= kSwCfgMaxPages) return true;
    halv_debug(hw, 0x2000, "switch configuration has no last page\n");
    return false;
}

// One resource of a type: allocated into *number, or freed from number.
int32_t SwVsiResource(halv_hw* hw, uint16_t opcode, uint16_t res_type, uint16_t* number) {
    // Layout of the request: bytes 0-1 hold the type, bytes 2-3 the count, which is 1 here, and
    // bytes 4-5 the resource number. For an allocation the number stays zero and the firmware's
    // answer fills it in.
    uint8_t buf[sizeof(halv_res_buf)] = {};
    SwVsiPut16(buf, res_type);
    SwVsiPut16(buf + 2, 1);
    if (opcode == kSwVsiOpcFreeRes) SwVsiPut16(buf + 4, *number);
    const int32_t status = halv_aq_alloc_free_res(hw, 1, buf, sizeof(buf), opcode, nullptr);
    // The number is written back after a successful allocation alone; a failed one leaves the
    // caller's variable as it was.
    if (status == HALV_SUCCESS && opcode == kSwVsiOpcAllocRes) *number = SwVsiGet16(buf + 4);
    return status;
}

}  // namespace

// ---- switch configuration ----

int32_t halv_aq_get_sw_cfg(halv_hw* hw, void* buf, uint16_t buf_size, uint16_t* req_desc, uint16_t* num_elems,
                           halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcGetSwCfg);
    // *req_desc is the paging cursor. The caller starts with 0, hands back what the previous
    // answer stored there, and stops when it becomes 0 again.
    SwVsiSetParam16(&desc, 18, *req_desc);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // On failure both outputs keep their old values, so a caller must check the status before it
    // uses the cursor or the count.
    if (status == HALV_SUCCESS) {
        *req_desc = SwVsiParam16(&desc, 18);
        *num_elems = SwVsiParam16(&desc, 20);
    }
    return status;
}

// Fills one port record from a switch element. In port_flags, bit 0 marks a VF and bit 1 a
// physical port or service port; bits 2 and 3 depend on the type and on per_port_switch. Flags are
// edited in place, so bits not named in a branch survive from earlier calls.
void halv_init_port_info(halv_hw* hw, halv_port_info* pi, uint16_t vsi_port_num, uint8_t type, uint16_t swid,
                         uint16_t pf_vf_num, bool is_vf) {
    // Tested before the first store, so a refused type leaves the record untouched.
    if (type != HALV_SW_ELEM_PHYS_PORT && type != HALV_SW_ELEM_VIRT_PORT && type != HALV_SW_ELEM_SRV_PORT) {
        halv_debug(hw, 0x2000, "incorrect VSI/port type received\n");
        return;
    }
    pi->lport = static_cast<uint8_t>(vsi_port_num);
    pi->sw_id = swid;
    pi->pf_vf_num = pf_vf_num;
    pi->port_flags = static_cast<uint8_t>((pi->port_flags & ~0x01u) | (is_vf ? 0x01u : 0u));
    const bool per_port = hw->per_port_switch != 0;
    switch (type) {
        case HALV_SW_ELEM_PHYS_PORT:
            pi->port_flags |= 0x02;
            pi->phys_port = static_cast<uint8_t>(vsi_port_num);
            // With per-port switching, a physical port that is no VF and starts with flags 0x0F
            // goes to 0x0E when bit 0 is cleared, and ends as 0x02 here.
            if (per_port) pi->port_flags &= static_cast<uint8_t>(~0x0Cu);
            break;
        case HALV_SW_ELEM_VIRT_PORT:
            pi->port_flags &= static_cast<uint8_t>(~0x02u);
            // 0xFF takes the place of a physical port number; the service port branch stores the
            // same value.
            pi->phys_port = 0xFF;
            // With per-port switching, bits 1 to 3 are replaced as a group and bit 3 alone is left
            // set. Without it, bit 1 is cleared and bits 2 and 3 stay as they were.
            if (per_port) pi->port_flags = static_cast<uint8_t>((pi->port_flags & ~0x0Eu) | 0x08u);
            break;
        default:  // service port
            // Independent of per_port_switch: bit 3 is cleared while bits 1 and 2 are set, so a
            // service port of a VF has 0x07 in its low four bits.
            pi->port_flags = static_cast<uint8_t>((pi->port_flags & ~0x08u) | 0x06u);
            pi->phys_port = 0xFF;
            break;
    }
}

// Pages through the switch configuration and sorts the elements: a VSI element sets fw_vsi_num, a
// port element fills the next port record. Records filled before an error are not rolled back, so
// after a failure the port table may be partly written.
int32_t halv_get_initial_sw_cfg(halv_hw* hw) {
    // The bound on port elements: num_ports in multi-port mode, otherwise 1. Service ports raise
    // it as they turn up.
    uint32_t expected = hw->is_multi_port != 0 ? hw->num_ports : 1;
    // Counts the port elements handled so far and doubles as the ordinal from which the next
    // record is looked up. VSI elements do not move it.
    uint8_t seen = 0;
    // The buffer belongs to this function. The returns inside the element loop free it themselves,
    // while a break out of the paging loop reaches the common free below it.
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_CFG_MAX_BUF_LEN));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    // An answer never describes more elements than the buffer holds.
    constexpr uint16_t kMaxElems = HALV_SW_CFG_MAX_BUF_LEN / sizeof(halv_switch_element);
    uint16_t req_desc = 0;
    uint32_t pages = 0;
    int32_t status = HALV_SUCCESS;
    do {
        if (!SwCfgNextPage(hw, &pages)) {
            status = HALV_ERR_CFG;
            break;
        }
        uint16_t num_elems = 0;
        status = halv_aq_get_sw_cfg(hw, buf, HALV_SW_CFG_MAX_BUF_LEN, &req_desc, &num_elems, nullptr);
        if (status != HALV_SUCCESS) break;
        // The count comes from the firmware; without this limit a larger number would make the
        // loop read past the end of the buffer.
        if (num_elems > kMaxElems) num_elems = kMaxElems;
        for (uint16_t i = 0; i < num_elems; ++i) {
            const uint8_t* ele = buf + i * sizeof(halv_switch_element);
            // The top two bits carry the element type and the low ten the number: 0xC005 splits
            // into type 3 and number 5.
            const uint16_t word = SwVsiGet16(ele);
            const uint16_t number = word & kSwVsiNumMask;
            const auto kind = static_cast<uint8_t>(word >> 14);
            const uint16_t swid = SwVsiGet16(ele + 2);
            // Bit 15 tells a VF from a PF and the other 15 bits are its number, so 0x8003 is VF 3
            // and 0x0003 is PF 3.
            const uint16_t function = SwVsiGet16(ele + 4);
            const uint16_t pf_vf_num = function & 0x7FFF;
            const bool is_vf = (function & 0x8000) != 0;
            halv_port_info* pi = nullptr;
            switch (kind) {
                case HALV_SW_ELEM_VSI:
                    // A second VSI element is not an error: the later number replaces the earlier
                    // one and the change is logged.
                    if (hw->fw_vsi_num != HALV_DFLT_VSI_INVAL) {
                        halv_debug(hw, 0x2000, "fw_vsi_num %d -> %d\n", hw->fw_vsi_num, number);
                    }
                    hw->fw_vsi_num = number;
                    break;
                case HALV_SW_ELEM_SRV_PORT:
                    // The port bitmap has a bit for each port record index (0-20) only.
                    if (number >= HALV_MAX_PORTS) {
                        halv_free(hw, buf);
                        return HALV_ERR_CFG;
                    }
                    // The bitmap and the port count are updated before the record lookup, so the
                    // lookup runs on a hardware record that already includes this port.
                    hw->ena_lports |= 1u << number;
                    hw->num_ports = static_cast<uint8_t>(hw->num_ports + 1);
                    pi = SwCfgPortRecord(hw, seen);
                    if (pi == nullptr) {
                        halv_free(hw, buf);
                        return HALV_ERR_CFG;
                    }
                    // Raised together with seen, so a service port does not use up a place meant
                    // for another port. With two expected ports and one service port the bound
                    // becomes 3, and both other ports still fit.
                    ++expected;
                    halv_init_port_info(hw, pi, number, kind, swid, pf_vf_num, is_vf);
                    ++seen;
                    break;
                default:  // physical or virtual port
                    // Checked before the lookup, so a surplus port element ends the run instead of
                    // overwriting a record.
                    if (seen == expected) {
                        halv_debug(hw, 0x2000, "more ports than expected\n");
                        halv_free(hw, buf);
                        return HALV_ERR_CFG;
                    }
                    // Single-port mode goes straight to record 0; the bound of 1 ensures that it
                    // is filled at most once by this branch.
                    pi = hw->is_multi_port != 0 ? SwCfgPortRecord(hw, seen) : &hw->port_info[0];
                    if (pi == nullptr) {
                        halv_free(hw, buf);
                        return HALV_ERR_CFG;
                    }
                    halv_init_port_info(hw, pi, number, kind, swid, pf_vf_num, is_vf);
                    ++seen;
                    break;
            }
        }
    } while (req_desc != 0);
    halv_free(hw, buf);
    // This test comes before the loop's status is returned, so a command that fails before a VSI
    // was found gives HALV_ERR_CFG. The field is not reset at entry, so the test shows that a VSI
    // element was seen only if it started out as HALV_DFLT_VSI_INVAL.
    if (hw->fw_vsi_num == HALV_DFLT_VSI_INVAL) {
        halv_debug(hw, 0x2000, "physical port and/or default VSI not found\n");
        return HALV_ERR_CFG;
    }
    return status;
}

// Walks the pages in the same way as halv_get_initial_sw_cfg but only logs the elements; port
// records and fw_vsi_num stay as they are.
int32_t halv_dump_sw_cfg(halv_hw* hw) {
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_CFG_MAX_BUF_LEN));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    constexpr uint16_t kMaxElems = HALV_SW_CFG_MAX_BUF_LEN / sizeof(halv_switch_element);
    uint16_t req_desc = 0;
    uint32_t pages = 0;
    int32_t status = HALV_SUCCESS;
    do {
        if (!SwCfgNextPage(hw, &pages)) {
            status = HALV_ERR_CFG;
            break;
        }
        uint16_t num_elems = 0;
        status = halv_aq_get_sw_cfg(hw, buf, HALV_SW_CFG_MAX_BUF_LEN, &req_desc, &num_elems, nullptr);
        if (status != HALV_SUCCESS) break;
        // Same limit as in the bring-up walk: it keeps the element loop inside the buffer whatever
        // count the answer gives.
        if (num_elems > kMaxElems) num_elems = kMaxElems;
        for (uint16_t i = 0; i < num_elems; ++i) {
            const uint8_t* ele = buf + i * sizeof(halv_switch_element);
            const uint16_t word = SwVsiGet16(ele);
            const uint16_t function = SwVsiGet16(ele + 4);
            halv_debug(hw, 0x2000, "element[%d]\n", i);
            const int number = word & kSwVsiNumMask;
            // Two bits allow four types, so the default branch is left with the service port.
            switch (word >> 14) {
                case HALV_SW_ELEM_PHYS_PORT:
                    halv_debug(hw, 0x2000, "\tphy_port = %d\n", number);
                    break;
                case HALV_SW_ELEM_VIRT_PORT:
                    halv_debug(hw, 0x2000, "\tvir_port = %d\n", number);
                    break;
                case HALV_SW_ELEM_VSI:
                    halv_debug(hw, 0x2000, "\tvsi_num = %d\n", number);
                    break;
                default:
                    halv_debug(hw, 0x2000, "\tsrv_port = %d\n", number);
                    break;
            }
            halv_debug(hw, 0x2000, "\tswid = %d\n", SwVsiGet16(ele + 2));
            if ((function & 0x8000) != 0) {
                halv_debug(hw, 0x2000, "\tvf_id = %d\n", function & 0x7FFF);
            } else {
                halv_debug(hw, 0x2000, "\tpf_id = %d\n", function & 0x7FFF);
            }
        }
    } while (req_desc != 0);
    halv_free(hw, buf);
    return status;
}

// ---- VSI commands ----

int32_t halv_aq_add_vsi(halv_hw* hw, halv_vsi_ctx* vsi_ctx, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcAddVsi);
    // This flag goes with commands whose buffer carries data to the firmware.
    // halv_aq_get_vsi_params leaves it out because its buffer is filled by the answer.
    desc.flags |= HALV_AQ_FLAG_RD;
    // A fixed number is sent with the valid bit, for example VSI 5 as 0x8005. With alloc_from_pool
    // set no number is given, and the one chosen comes back in the answer.
    if (vsi_ctx->alloc_from_pool == 0) SwVsiSetParam16(&desc, 16, vsi_ctx->vsi_num | kSwVsiNumValid);
    SwVsiSetParam16(&desc, 22, vsi_ctx->flags);
    const int32_t status = halv_aq_send_cmd(hw, &desc, vsi_ctx->info, HALV_VSI_INFO_SIZE, cd);
    if (status == HALV_SUCCESS) {
        // The answer's number is masked to its ten bits, so flag bits do not end up in vsi_num.
        vsi_ctx->vsi_num = SwVsiParam16(&desc, 16) & kSwVsiNumMask;
        SwVsiTakeWords(&desc, vsi_ctx);
    }
    return status;
}

// Sends vsi_ctx->info for the VSI named by vsi_ctx->vsi_num, which must already be the hardware
// number; halv_update_vsi translates a handle first.
int32_t halv_aq_update_vsi(halv_hw* hw, halv_vsi_ctx* vsi_ctx, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcUpdateVsi);
    desc.flags |= HALV_AQ_FLAG_RD;
    SwVsiSetParam16(&desc, 16, vsi_ctx->vsi_num | kSwVsiNumValid);
    const int32_t status = halv_aq_send_cmd(hw, &desc, vsi_ctx->info, HALV_VSI_INFO_SIZE, cd);
    if (status == HALV_SUCCESS) SwVsiTakeWords(&desc, vsi_ctx);
    return status;
}

int32_t halv_aq_get_vsi_params(halv_hw* hw, halv_vsi_ctx* vsi_ctx, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcGetVsiParams);
    SwVsiSetParam16(&desc, 16, vsi_ctx->vsi_num | kSwVsiNumValid);
    // The answer lands in a copy, so that a failed command leaves the caller's record as it was.
    uint8_t info[HALV_VSI_INFO_SIZE];
    // The copy starts out with the caller's contents, so bytes that an answer does not fill keep
    // their old values when it is copied back.
    std::memcpy(info, vsi_ctx->info, sizeof(info));
    const int32_t status = halv_aq_send_cmd(hw, &desc, info, HALV_VSI_INFO_SIZE, cd);
    if (status == HALV_SUCCESS) {
        std::memcpy(vsi_ctx->info, info, sizeof(info));
        vsi_ctx->vsi_num = SwVsiParam16(&desc, 16) & kSwVsiNumMask;
        SwVsiTakeWords(&desc, vsi_ctx);
    }
    return status;
}

// Releases the VSI without a data buffer. keep_vsi_alloc sets bit 0 of the word at byte 18, which
// asks the firmware to keep the number allocated.
int32_t halv_aq_free_vsi(halv_hw* hw, halv_vsi_ctx* vsi_ctx, bool keep_vsi_alloc, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcFreeVsi);
    SwVsiSetParam16(&desc, 16, vsi_ctx->vsi_num | kSwVsiNumValid);
    if (keep_vsi_alloc) SwVsiSetParam16(&desc, 18, 1);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (status == HALV_SUCCESS) SwVsiTakeWords(&desc, vsi_ctx);
    return status;
}

// ---- the VSI table ----

int32_t halv_add_vsi(halv_hw* hw, uint16_t vsi_handle, halv_vsi_ctx* vsi_ctx, halv_send_details* cd) {
    // Checked before the command is sent, so a bad handle does not leave a VSI in the firmware
    // that the table cannot hold.
    if (vsi_handle >= HALV_MAX_VSI) return HALV_ERR_PARAM;
    int32_t status = halv_aq_add_vsi(hw, vsi_ctx, cd);
    if (status != HALV_SUCCESS) return status;
    halv_vsi_ctx* stored = hw->vsi_ctx[vsi_handle];
    // A handle that is already in use keeps its record and takes over the new hardware number
    // alone; the other fields of vsi_ctx are not copied into it.
    if (stored != nullptr) {
        stored->vsi_num = vsi_ctx->vsi_num;
        return HALV_SUCCESS;
    }
    stored = static_cast<halv_vsi_ctx*>(halv_malloc(hw, sizeof(halv_vsi_ctx)));
    if (stored == nullptr) {
        // Undoes the firmware's part, since without a record no handle would lead to this VSI. The
        // result of the undo is dropped and the caller sees the memory error.
        halv_aq_free_vsi(hw, vsi_ctx, false, cd);
        return HALV_ERR_NO_MEMORY;
    }
    *stored = *vsi_ctx;
    // The table points to its own allocation, so vsi_ctx remains the caller's and may go away
    // after the call.
    hw->vsi_ctx[vsi_handle] = stored;
    return status;
}

// Overwrites vsi_ctx->vsi_num with the number stored for the handle, so the caller need not fill
// it in. The table's own record is not changed by the update.
int32_t halv_update_vsi(halv_hw* hw, uint16_t vsi_handle, halv_vsi_ctx* vsi_ctx, halv_send_details* cd) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    vsi_ctx->vsi_num = halv_get_hw_vsi_num(hw, vsi_handle);
    return halv_aq_update_vsi(hw, vsi_ctx, cd);
}

int32_t halv_free_vsi(halv_hw* hw, uint16_t vsi_handle, halv_vsi_ctx* vsi_ctx, bool keep_vsi_alloc,
                      halv_send_details* cd) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    vsi_ctx->vsi_num = halv_get_hw_vsi_num(hw, vsi_handle);
    const int32_t status = halv_aq_free_vsi(hw, vsi_ctx, keep_vsi_alloc, cd);
    // The record is dropped after the firmware has agreed. On failure the handle stays valid and
    // the call can be repeated. With keep_vsi_alloc the record goes as well.
    if (status == HALV_SUCCESS) halv_clear_vsi_ctx(hw, vsi_handle);
    return status;
}

bool halv_is_vsi_valid(halv_hw* hw, uint16_t vsi_handle) {
    return vsi_handle < HALV_MAX_VSI && hw->vsi_ctx[vsi_handle] != nullptr;
}

// Has no check of its own: an unused or out-of-range handle would be dereferenced. Test
// halv_is_vsi_valid first, as halv_update_vsi and halv_free_vsi do.
uint16_t halv_get_hw_vsi_num(halv_hw* hw, uint16_t vsi_handle) { return hw->vsi_ctx[vsi_handle]->vsi_num; }

// nullptr stands both for a handle out of range and for an entry that is not in use.
halv_vsi_ctx* halv_get_vsi_ctx(halv_hw* hw, uint16_t vsi_handle) {
    return vsi_handle >= HALV_MAX_VSI ? nullptr : hw->vsi_ctx[vsi_handle];
}

// ---- switch resources ----

int32_t halv_alloc_rss_global_lut(halv_hw* hw, bool shared_res, uint16_t* global_lut_id) {
    const uint16_t type =
        HALV_AQC_RES_TYPE_GLOBAL_RSS_HASH | (shared_res ? HALV_AQC_RES_TYPE_FLAG_SHARED : uint16_t{0});
    const int32_t status = SwVsiResource(hw, kSwVsiOpcAllocRes, type, global_lut_id);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x20000, "Failed to allocate %s RSS global LUT, status %d\n",
                   shared_res ? "shared" : "dedicated", status);
    }
    return status;
}

int32_t halv_free_rss_global_lut(halv_hw* hw, uint16_t global_lut_id) {
    // The helper wants a pointer, so it gets the address of the by-value parameter; on a free it
    // reads the number and does not write it.
    const int32_t status = SwVsiResource(hw, kSwVsiOpcFreeRes, HALV_AQC_RES_TYPE_GLOBAL_RSS_HASH, &global_lut_id);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x20000, "Failed to free RSS global LUT %d, status %d\n", global_lut_id, status);
    }
    return status;
}

int32_t halv_alloc_sw(halv_hw* hw, bool ena_stats, bool shared_res, uint16_t* sw_id, uint16_t* counter_id) {
    const uint16_t type = HALV_AQC_RES_TYPE_SWID | (shared_res ? HALV_AQC_RES_TYPE_FLAG_SHARED : uint16_t{0});
    // Both allocations land in this local first, so an output is written after its own request has
    // succeeded.
    uint16_t number = 0;
    int32_t status = SwVsiResource(hw, kSwVsiOpcAllocRes, type, &number);
    if (status != HALV_SUCCESS) return status;
    *sw_id = number;
    // Without ena_stats no counter is requested and *counter_id is not touched. The shared flag
    // applies to the switch ID and not to the counter.
    if (ena_stats) {
        status = SwVsiResource(hw, kSwVsiOpcAllocRes, HALV_AQC_RES_TYPE_VEB_COUNTER, &number);
        if (status == HALV_SUCCESS) *counter_id = number;
    }
    return status;
}

// Tries both frees even when the first fails, so one error does not keep the other resource
// allocated. If both fail, the status of the counter is the one returned.
int32_t halv_free_sw(halv_hw* hw, uint16_t sw_id, uint16_t counter_id) {
    int32_t ret_status = SwVsiResource(hw, kSwVsiOpcFreeRes, HALV_AQC_RES_TYPE_SWID, &sw_id);
    if (ret_status != HALV_SUCCESS) halv_debug(hw, 0x2000, "CQ CMD Buffer:\n");
    const int32_t status = SwVsiResource(hw, kSwVsiOpcFreeRes, HALV_AQC_RES_TYPE_VEB_COUNTER, &counter_id);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2000, "VEB counter resource could not be freed\n");
        ret_status = status;
    }
    return ret_status;
}

int32_t halv_alloc_res_cntr(halv_hw* hw, uint16_t* counter_id) {
    return SwVsiResource(hw, kSwVsiOpcAllocRes, HALV_AQC_RES_TYPE_COUNTER, counter_id);
}

int32_t halv_free_res_cntr(halv_hw* hw, uint16_t counter_id) {
    const int32_t status = SwVsiResource(hw, kSwVsiOpcFreeRes, HALV_AQC_RES_TYPE_COUNTER, &counter_id);
    if (status != HALV_SUCCESS) halv_debug(hw, 0x2000, "counter resource could not be freed\n");
    return status;
}

int32_t halv_aq_get_res_alloc(halv_hw* hw, uint16_t* num_entries, void* buf, uint16_t buf_size,
                              halv_send_details* cd) {
    if (buf == nullptr) return HALV_ERR_BAD_PTR;
    // A buffer below the minimum length is refused before a descriptor is built; a larger one is
    // passed on with its full size.
    if (buf_size < HALV_AQ_GET_RES_ALLOC_BUF_LEN) return HALV_ERR_INVAL_SIZE;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcGetResAlloc);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // num_entries is optional: pass nullptr when just the buffer contents matter.
    if (status == HALV_SUCCESS && num_entries != nullptr) *num_entries = SwVsiParam16(&desc, 16);
    return status;
}

int32_t halv_aq_get_res_descs(halv_hw* hw, uint16_t num_entries, void* buf, uint16_t buf_size, uint16_t res_type,
                              bool res_shared, uint16_t* desc_id, halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_get_res_descs");
    // An entry takes two bytes and the size must match exactly: 16 entries need 32 bytes, and 33
    // is refused as well as 31.
    if (buf == nullptr || buf_size != 2u * num_entries) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcGetResDescs);
    // Seven bits of type with the shared flag in bit 7: type 0x21 is sent as 0xA1 when shared.
    SwVsiSetParam16(&desc, 16, static_cast<uint16_t>((res_type & 0x7F) | (res_shared ? 0x80 : 0)));
    // *desc_id goes both ways: it names the descriptor to start from and, after success, holds the
    // value the firmware returned in the same place.
    SwVsiSetParam16(&desc, 18, *desc_id);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status == HALV_SUCCESS) *desc_id = SwVsiParam16(&desc, 18);
    return status;
}

// ---- VSI group rules and thresholds ----

int32_t halv_aq_add_update_vsi_group_rule(halv_hw* hw, uint8_t rule_type, uint16_t target, uint16_t num_entries,
                                          const halv_vsi_group_entry* entries, halv_send_details* cd,
                                          uint16_t* rule_id) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcAddUpdateGroupRule);
    uint8_t* buf = nullptr;
    uint16_t buf_size = 0;
    // The rule type decides whether a VSI list belongs to the command: 6 and 7 must come without
    // one, 1 and 2 must bring one. A mismatch is refused before anything is sent.
    switch (rule_type) {
        case 6:
        case 7:
            if (num_entries != 0 || entries != nullptr) return HALV_ERR_PARAM;
            break;
        case 1:
        case 2:
            if (num_entries == 0 || entries == nullptr) return HALV_ERR_PARAM;
            buf_size = static_cast<uint16_t>(2 * num_entries);
            buf = static_cast<uint8_t*>(halv_malloc(hw, buf_size));
            if (buf == nullptr) return HALV_ERR_NO_MEMORY;
            for (uint16_t i = 0; i < num_entries; ++i) {
                // Eleven bits can express numbers up to 2047, more than the VSI table holds, hence
                // the range check that follows. A bad entry anywhere in the list cancels the whole
                // command.
                const uint16_t number = entries[i].vsi_num & 0x7FF;
                if (number >= HALV_MAX_VSI) {
                    halv_debug(hw, 0x2000, "Error VSI index (%u) out-of-range\n", number);
                    halv_free(hw, buf);
                    return HALV_ERR_OUT_OF_RANGE;
                }
                // A list entry is the VSI number with the flag in bit 15: number 5 gives 0x8005
                // with the flag set and 0x0005 without.
                SwVsiPut16(buf + 2 * i, static_cast<uint16_t>(number | (entries[i].flag != 0 ? 0x8000 : 0)));
            }
            desc.flags |= HALV_AQ_FLAG_RD;
            break;
        default:
            halv_debug(hw, 0x2000, "Error due to unsupported rule_type %u\n", rule_type);
            return HALV_ERR_OUT_OF_RANGE;
    }
    // 0xFFFF asks for a new rule and is sent as 0. Another value names an existing rule and gets
    // the valid bit 0x80, so rule 5 is sent as 0x85.
    SwVsiSetParam16(&desc, 16, *rule_id == 0xFFFF ? uint16_t{0} : static_cast<uint16_t>((*rule_id & 0x3F) | 0x80));
    SwVsiSetParam16(&desc, 18, rule_type & 7);
    SwVsiSetParam16(&desc, 20, num_entries);
    SwVsiSetParam16(&desc, 22, target);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // After success the caller holds the ID in use, which is how a new rule's number gets back.
    // After a failure *rule_id is unchanged.
    if (status == HALV_SUCCESS) *rule_id = SwVsiParam16(&desc, 16) & 0x3F;
    halv_free(hw, buf);
    return status;
}

int32_t halv_aq_delete_vsi_group_rule(halv_hw* hw, uint16_t rule_id, bool keep_alloc, halv_send_details* cd) {
    if (rule_id > kSwVsiMaxGroupRule) return HALV_ERR_OUT_OF_RANGE;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcDeleteGroupRule);
    // The same valid bit as in an update: rule 63, the highest allowed, is sent as 0xBF.
    SwVsiSetParam16(&desc, 16, static_cast<uint16_t>(rule_id | 0x80));
    if (keep_alloc) SwVsiSetParam16(&desc, 20, 1);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_set_sw_thresholds(halv_hw* hw, uint32_t value_a, uint32_t value_b, uint32_t value_c) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcSetThresholds);
    // Bits above the 19 are dropped without an error, so 0x80000 would be sent as 0; callers have
    // to keep the first two values in range.
    halv_desc_set_param(&desc, 16, value_a & kSwVsiThresholdMask);
    halv_desc_set_param(&desc, 20, value_b & kSwVsiThresholdMask);
    halv_desc_set_param(&desc, 24, value_c);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_get_sw_thresholds(halv_hw* hw, uint32_t* value_a, uint32_t* value_b, uint32_t* value_c) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwVsiOpcGetThresholds);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    // On failure no output is written. The pointers are tested one by one after that, so a caller
    // may pass nullptr for values it does not need.
    if (status != HALV_SUCCESS) return status;
    if (value_a != nullptr) *value_a = halv_desc_param(&desc, 16) & kSwVsiThresholdMask;
    if (value_b != nullptr) *value_b = halv_desc_param(&desc, 20) & kSwVsiThresholdMask;
    if (value_c != nullptr) *value_c = halv_desc_param(&desc, 24);
    return status;
}
