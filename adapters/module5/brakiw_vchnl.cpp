// The 40G RDMA engine's virtual channel (brakiw_vchnl.h): the PF's request handler with its
// completion handlers, the VF's response handler and the VF's requests.
#include "brakiw_vchnl.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kop.h"

// Carries requests from a VF to its PF as little-endian messages and brings back the answers. On
// the PF, the receive handler answers version, statistics and repeated HMC function requests at
// once; a new VF's function command and object ranges go to hooks, and completion handlers answer
// them later from the request kept in the VF's record. The record's busy flag spans that gap. On
// the VF, each request function goes through one helper, which publishes a pending record, sends,
// waits, and reads what the response handler stored there. A VF has to ask for its HMC function
// first, because that request creates its record.
static_assert(std::is_standard_layout_v<brakiw_vchnl_vf_record>, "the VF table points at the record's start");

namespace {

constexpr uint32_t kVchnlHdr = BRAKIW_VCHNL_HEADER_SIZE;
// 17 bytes: the 16-byte header and one payload byte, which stays 0. The VF tells such an answer
// from one carrying data by its length.
constexpr uint16_t kVchnlStatusOnly = kVchnlHdr + 1;  // a status-only answer
constexpr uint16_t kVchnlVersionResp = kVchnlHdr + 4;
constexpr uint16_t kVchnlHmcFcnResp = kVchnlHdr + 2;
constexpr uint16_t kVchnlStatsResp = kVchnlHdr + sizeof(brakiw_dev_hw_stats);
// Answers are built in a buffer of BRAKIW_VCHNL_MAX_MESSAGE bytes, so the statistics answer must
// fill it exactly: 16 header bytes plus 248 of statistics make 264. A change to
// brakiw_dev_hw_stats stops the build here until the message size follows.
static_assert(kVchnlStatsResp == BRAKIW_VCHNL_MAX_MESSAGE);

// Reading byte by byte keeps the wire order independent of the host and needs no alignment: bytes
// 0x34 0x12 give 0x1234.
uint16_t VchnlGet16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The halves are widened before the shift, so a high half of 0x8000 or more is not shifted into
// the sign bit of an int.
uint32_t VchnlGet32(const uint8_t* at) { return uint32_t{VchnlGet16(at)} | uint32_t{VchnlGet16(at + 2)} << 16; }

uint64_t VchnlGet64(const uint8_t* at) { return uint64_t{VchnlGet32(at)} | uint64_t{VchnlGet32(at + 4)} << 32; }

void VchnlPut16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// The low half goes first, so 0x12345678 is stored as 78 56 34 12.
void VchnlPut32(uint8_t* at, uint32_t value) {
    VchnlPut16(at, static_cast<uint16_t>(value));
    VchnlPut16(at + 2, static_cast<uint16_t>(value >> 16));
}

void VchnlPut64(uint8_t* at, uint64_t value) {
    VchnlPut32(at, static_cast<uint32_t>(value));
    VchnlPut32(at + 4, static_cast<uint32_t>(value >> 32));
}

// Steps from the engine's VF device to the channel's own record around it. This holds only for a
// brakiw_vfdev that is the first member of a brakiw_vchnl_vf_record, as those entered in
// dev->vf_dev here are; a separately built one must not be passed.
brakiw_vchnl_vf_record* VchnlRecord(brakiw_vfdev* vf) { return reinterpret_cast<brakiw_vchnl_vf_record*>(vf); }

// ---- PF side ----

// Sends an answer of `len` bytes (at most one message) to the VF: the op context of its request,
// the length, the status and the payload. A send failure is logged with `line` and `name`.
void VchnlPfAnswer(brakiw_sc_dev* dev, uint32_t vf_id, uint64_t op_ctx, int16_t status, const uint8_t* payload,
                   uint16_t len, const char* line, const char* name) {
    // Zero-filled so that the reserved bytes 12 to 15 and the single payload byte of a status-only
    // answer go out as 0, not as stack contents.
    uint8_t resp[BRAKIW_VCHNL_MAX_MESSAGE] = {};
    VchnlPut64(resp, op_ctx);
    VchnlPut16(resp + 8, len);
    VchnlPut16(resp + 10, static_cast<uint16_t>(status));
    if (payload != nullptr && len > kVchnlHdr) std::memcpy(resp + kVchnlHdr, payload, len - kVchnlHdr);
    const int32_t sent = dev->vchnl_send(dev, vf_id, resp, len);
    // The failure ends here: callers are not told, and they go on to clear the VF's busy flag, so
    // a lost answer does not block the VF's next request.
    if (sent != BRAKIW_SUCCESS) brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, line, name, static_cast<uint32_t>(sent));
}

constexpr const char* kVchnlErrorRespLine = "%s: virt channel send failed 0x%x\n";

// The status travels as 16 bits and the VF widens it again with its sign: -5 goes out as 0xFFFB
// and is read back as -5.
void VchnlPfStatus(brakiw_sc_dev* dev, uint32_t vf_id, uint64_t op_ctx, int32_t status) {
    VchnlPfAnswer(dev, vf_id, op_ctx, static_cast<int16_t>(status), nullptr, kVchnlStatusOnly, kVchnlErrorRespLine,
                  "vchnl_pf_send_error_resp");
}

// Used both when a new VF's command completes and when a known VF asks again, so pmf_index must
// already hold the completed command's result.
void VchnlPfHmcFcn(brakiw_sc_dev* dev, brakiw_vfdev* vf, uint64_t op_ctx) {
    uint8_t payload[2];
    VchnlPut16(payload, vf->pmf_index);
    VchnlPfAnswer(dev, vf->vf_id, op_ctx, 0, payload, kVchnlHmcFcnResp,
                  "%s: vchnl_send_get_hmc_fcn_resp: virt channel send failed 0x%x\n", "vchnl_pf_send_get_hmc_fcn_resp");
}

// The op context of the request a VF record holds.
uint64_t VchnlLastContext(const brakiw_vchnl_vf_record* rec) { return VchnlGet64(rec->last_msg + 8); }

// Keeps a copy because the completion handler needs the op context after the receive call may have
// returned. Longer messages are cut to 264 bytes; the receive handler has already refused those
// under 16, so the op context at bytes 8 to 15 is present.
void VchnlKeepRequest(brakiw_vchnl_vf_record* rec, const uint8_t* msg, uint16_t len) {
    rec->last_len = static_cast<uint16_t>(len < BRAKIW_VCHNL_MAX_MESSAGE ? len : BRAKIW_VCHNL_MAX_MESSAGE);
    std::memcpy(rec->last_msg, msg, rec->last_len);
}

// The block's descriptor lies inside the block itself, so it is copied out first; passing
// &rec->mem would hand over a pointer into memory being freed.
void VchnlFreeRecord(brakiw_sc_dev* dev, brakiw_vchnl_vf_record* rec) {
    brakiw_virt_mem mem = rec->mem;  // the record goes with its block
    brakiw_free_virt_mem(dev->hw, &mem);
}

// The HMC function command of a new VF is done: its answer is the VF's HMC function id.
void VchnlPfHmcFcnDone(brakiw_sc_dev* dev, brakiw_vchnl_pf_work* work, const brakiw_ccq_cqe_info* info) {
    brakiw_vfdev* vf = work->vf_dev;
    brakiw_vchnl_vf_record* rec = VchnlRecord(vf);
    // Read before the branch, since the error path frees the record that holds the request.
    const uint64_t op_ctx = VchnlLastContext(rec);
    if (info->error) {
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY,
                           "CQP Completion Error on Get HMC Function.  Maj = 0x%04x, Minor = 0x%04x\n",
                           info->maj_err_code, info->min_err_code);
        // The slot is emptied before the answer goes out, so a VF that retries at once is treated
        // as new and does not find the dying record. The record is freed last because the answer
        // still needs vf_id.
        dev->vf_dev[vf->vf_idx] = nullptr;
        VchnlPfStatus(dev, vf->vf_id, op_ctx, BRAKIW_ERR_CQP_COMPL);
        VchnlFreeRecord(dev, rec);
        return;
    }
    brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "CQP Completion Operation Return information = 0x%08x\n",
                       info->op_ret_val);
    // Kept for later use too: a repeated request is answered from this value without a new
    // command, and the first object add uses it to set up the VF's HMC.
    vf->pmf_index = static_cast<uint16_t>(info->op_ret_val);
    VchnlPfHmcFcn(dev, vf, op_ctx);
    vf->iw_vf_busy = 0;
}

// An object range of a VF: added (its HMC set up first when it is not yet) or deleted.
void VchnlPfObjDone(brakiw_sc_dev* dev, brakiw_vchnl_pf_work* work, const brakiw_ccq_cqe_info* /*info*/) {
    brakiw_vfdev* vf = work->vf_dev;
    brakiw_vchnl_vf_record* rec = VchnlRecord(vf);
    const bool add = work->op_code == BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE;
    int32_t status = BRAKIW_SUCCESS;
    // The HMC is set up on the first add, not when the function is assigned. The flag is set only
    // on success, so after a failed setup the next add tries again.
    if (add && !rec->hmc_initialized) {
        // The setup takes an 8-bit function id, so a larger one is refused instead of cut: 0x105
        // would otherwise become 5, another function.
        status = vf->pmf_index <= 0xFF ? brakiw_pf_init_vfhmc(dev, static_cast<uint8_t>(vf->pmf_index), nullptr)
                                       : BRAKIW_ERR_INVALID_HMC_FCN_ID;
        if (status == BRAKIW_SUCCESS) rec->hmc_initialized = 1;
    }
    // A delete for a VF whose HMC was never set up skips the hooks and is answered with success,
    // as status is still BRAKIW_SUCCESS.
    if (status == BRAKIW_SUCCESS && (add || rec->hmc_initialized)) {
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY,
                           add ? "BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE.  Add %u type %u objects\n"
                               : "BRAKIW_VCHNL_OP_DEL_HMC_OBJ_RANGE.  Delete %u type %u objects\n",
                           work->obj_count, work->obj_type);
        const brakiw_hmc_ops* ops = dev->iw_hmc_ops;
        if (add) {
            brakiw_hmc_create_obj_info info{};
            info.hmc_info = &vf->hmc_info;
            info.rsrc_type = work->obj_type;
            info.start_idx = work->start_index;
            info.count = work->obj_count;
            // PBLE objects get paged backing, the other kinds direct.
            info.entry_type = work->obj_type == BRAKIW_HMC_IW_PBLE ? BRAKIW_SD_TYPE_PAGED : BRAKIW_SD_TYPE_DIRECT;
            status = ops != nullptr && ops->create_hmc_object != nullptr ? ops->create_hmc_object(dev, &info)
                                                                          : BRAKIW_ERR_OPCODE;
            // The VF's count of the kind ends with the range added (its count when the range
            // starts at 0); the create checked that this end fits in 32 bits.
            if (status == BRAKIW_SUCCESS) vf->hmc_obj[work->obj_type].cnt = work->start_index + work->obj_count;
        } else {
            brakiw_hmc_del_obj_info info{};
            info.hmc_info = &vf->hmc_info;
            info.rsrc_type = work->obj_type;
            info.start_idx = work->start_index;
            info.count = work->obj_count;
            status = ops != nullptr && ops->delete_hmc_object != nullptr ? ops->delete_hmc_object(dev, &info)
                                                                          : BRAKIW_ERR_OPCODE;
        }
    }
    // The context is read and the answer sent while the VF is still busy. Clearing the flag first
    // would let a new request overwrite last_msg and work.
    VchnlPfStatus(dev, vf->vf_id, VchnlLastContext(rec), status);
    vf->iw_vf_busy = 0;
}

// A VF's first get-HMC-function request: its record, the HMC function command, its statistics.
void VchnlPfNewVf(brakiw_sc_dev* dev, uint32_t vf_id, uint32_t slot, const uint8_t* msg, uint16_t len,
                  uint64_t op_ctx) {
    brakiw_virt_mem mem{};
    if (brakiw_allocate_virt_mem(dev->hw, &mem, sizeof(brakiw_vchnl_vf_record)) != BRAKIW_SUCCESS) {
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "VF%u Unable to allocate a VF device structure.\n", vf_id);
        VchnlPfStatus(dev, vf_id, op_ctx, BRAKIW_ERR_NO_MEMORY);
        return;
    }
    auto* rec = static_cast<brakiw_vchnl_vf_record*>(mem.va);
    // The record carries its own block descriptor, which VchnlFreeRecord needs later.
    rec->mem = mem;
    brakiw_vfdev* vf = &rec->vf;
    vf->pf_dev = dev;
    vf->vf_id = vf_id;
    vf->vf_idx = static_cast<uint16_t>(slot);
    // Busy from the start, so a repeated request that arrives before the command completes is
    // dropped and not answered with a pmf_index that is not yet known.
    vf->iw_vf_busy = 1;
    rec->ready = 0;
    brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "vf_dev %p, hmc_info %p, hmc_obj %p\n", static_cast<void*>(vf),
                       static_cast<void*>(&vf->hmc_info), static_cast<void*>(vf->hmc_obj));
    // The table entry, the kept request and the work must all be in place before the command is
    // handed over, because the completion handler clears the slot on error and takes the op
    // context from last_msg.
    dev->vf_dev[slot] = vf;
    VchnlKeepRequest(rec, msg, len);
    // The work lives in the record, not on the stack, so it is still there when the hook runs the
    // handler. The three range fields mean nothing for this op code.
    rec->work = {vf, BRAKIW_VCHNL_OP_GET_HMC_FUNCTION, VchnlPfHmcFcnDone, 0, 0, 0};
    if (brakiw_pf_cqp_vf_hmc_fcn(dev, &rec->work) != BRAKIW_SUCCESS)
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "VF%u error CQP HMC Function operation.\n", vf_id);
    if (brakiw_init_pestat(&vf->pestat) != BRAKIW_SUCCESS)
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "VF%u - brakiw_device_init_pestat failed\n", vf_id);
    else
        vf->pestat.ops.iw_hw_stat_init(&vf->pestat, static_cast<uint8_t>(vf->pmf_index), dev->hw, false);
    rec->ready = 1;
}

// ---- VF side ----

// Sends one request from the message area of a pending record and waits for its answer.
int32_t VchnlVfRequest(brakiw_sc_dev* dev, uint16_t op, uint16_t len, const uint32_t* words, uint32_t word_count,
                       void* parm, uint16_t parm_len, const char* step, const char* name) {
    if (dev == nullptr) return BRAKIW_ERR_PARAM;
    // Value-initialised, so the op version, the reserved field and unused payload go out as 0, and
    // answered, copied and ret_code start at 0.
    brakiw_virtchnl_req req{};
    req.dev = dev;
    req.msg = req.msg_area;
    req.parm = parm;
    req.parm_len = parm_len;
    VchnlPut16(req.msg, op);
    VchnlPut16(req.msg + 4, len);
    // The op context is this local record's address. It is unique while the call waits, which lets
    // the response handler match an answer to its request.
    VchnlPut64(req.msg + 8, reinterpret_cast<uintptr_t>(&req));
    // Words follow the 16-byte header: an object range puts its three at offsets 16, 20 and 24,
    // ending at 28, which is BRAKIW_VCHNL_LEN_OBJ_RANGE.
    for (uint32_t i = 0; i < word_count; ++i) VchnlPut32(req.msg + kVchnlHdr + 4 * i, words[i]);

    brakiw_virtchnl_req* const previous = dev->vchnl_pending;
    // Published before the send, since an answer may arrive inside the send callback and would be
    // discarded if no request were pending.
    dev->vchnl_pending = &req;
    int32_t status = dev->vchnl_send != nullptr ? dev->vchnl_send(dev, 0, req.msg, len) : BRAKIW_ERR_NOT_READY;
    if (status != BRAKIW_SUCCESS) {
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: virt channel send failed 0x%x\n", step,
                           static_cast<uint32_t>(status));
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s Send message failed 0x%0x\n", name,
                           static_cast<uint32_t>(status));
    } else {
        status = brakiw_vchnl_wait_response(dev);
        // The answer's status is looked at before copied, because an error answer is only 17 bytes
        // long and leaves copied at 0. Testing copied first would replace the PF's error with
        // BRAKIW_ERR_INVALID_SIZE.
        if (status == BRAKIW_SUCCESS) {
            // No answer, or a success without the data asked for, is no success.
            if (!req.answered)
                status = BRAKIW_ERR_TIMEOUT;
            else if (req.ret_code != 0)
                status = req.ret_code;
            else if (parm_len != 0 && !req.copied)
                status = BRAKIW_ERR_INVALID_SIZE;
        }
    }
    // Must run on the failure path as well: req ends with this function, and a late answer has to
    // find no pointer to it.
    dev->vchnl_pending = previous;
    return status;
}

}  // namespace

// ---- PF request handler ----

int32_t brakiw_vchnl_recv_pf(brakiw_sc_dev* dev, uint32_t vf_id, uint8_t* msg, uint16_t len) {
    // Nothing is read of a message shorter than its header.
    if (dev == nullptr || msg == nullptr || len < kVchnlHdr) return BRAKIW_ERR_PARAM;
    // Checked once here for the whole PF side, as the answer helper calls the callback without
    // testing it.
    if (dev->vchnl_send == nullptr) return BRAKIW_ERR_NOT_READY;
    const uint16_t op = VchnlGet16(msg);
    const uint64_t op_ctx = VchnlGet64(msg + 8);

    // Answered before the table lookup, so it needs no record and works even while another request
    // of the same VF is in progress.
    if (op == BRAKIW_VCHNL_OP_GET_VERSION) {
        uint8_t payload[4];
        VchnlPut32(payload, BRAKIW_VCHNL_CHNL_VER);
        VchnlPfAnswer(dev, vf_id, op_ctx, 0, payload, kVchnlVersionResp,
                      "%s: vchnl_pf_send_get_ver_resp: virt channel send failed 0x%x\n", "vchnl_pf_send_get_ver_resp");
        return BRAKIW_SUCCESS;
    }

    brakiw_vfdev* vf = nullptr;
    int32_t free_slot = -1;
    // The scan goes on past a free slot because the VF may sit further along. With slot 0 empty
    // and VF 7 in slot 1, a request from VF 7 notes free slot 0 but still finds its record.
    for (uint32_t i = 0; i < BRAKIW_MAX_PE_VFS; ++i) {
        if (dev->vf_dev[i] == nullptr) {
            if (free_slot < 0) free_slot = static_cast<int32_t>(i);
        } else if (dev->vf_dev[i]->vf_id == vf_id) {
            vf = dev->vf_dev[i];
            break;
        }
    }
    if (vf != nullptr) {
        // A record holds just one kept request and one work item, so a second request is dropped
        // without an answer until the first is done.
        if (vf->iw_vf_busy) {
            brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "VF%u already has a channel message in progress.\n", vf_id);
            return BRAKIW_SUCCESS;
        }
        // Each case below must give the flag back: those that answer at once clear it themselves,
        // and a queued object range leaves that to VchnlPfObjDone.
        vf->iw_vf_busy = 1;
    }

    switch (op) {
    case BRAKIW_VCHNL_OP_GET_HMC_FUNCTION:
        if (vf != nullptr) {
            VchnlPfHmcFcn(dev, vf, op_ctx);
            vf->iw_vf_busy = 0;
        } else if (free_slot < 0) {
            VchnlPfStatus(dev, vf_id, op_ctx, BRAKIW_ERR_NO_MEMORY);
        } else {
            // The answer comes later, from VchnlPfHmcFcnDone.
            VchnlPfNewVf(dev, vf_id, static_cast<uint32_t>(free_slot), msg, len, op_ctx);
        }
        break;
    case BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE:
    case BRAKIW_VCHNL_OP_DEL_HMC_OBJ_RANGE: {
        if (vf == nullptr) break;
        // The range is read only from a message long enough to hold it, and names one of the
        // object kinds.
        const uint32_t kind = len >= BRAKIW_VCHNL_LEN_OBJ_RANGE ? VchnlGet32(msg + kVchnlHdr) & 0xFFFF
                                                                 : BRAKIW_HMC_IW_MAX;
        // A message under 28 bytes was given the kind BRAKIW_HMC_IW_MAX above, so short messages
        // and unknown kinds share this refusal. It also keeps the later index into hmc_obj within
        // the known kinds. Only the low 16 bits of the first word count as the kind.
        if (kind >= BRAKIW_HMC_IW_MAX) {
            brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "VF%u object range refused: length %u\n", vf_id, len);
            VchnlPfStatus(dev, vf_id, op_ctx, BRAKIW_ERR_PARAM);
            vf->iw_vf_busy = 0;
            break;
        }
        brakiw_vchnl_vf_record* rec = VchnlRecord(vf);
        // Copied before queueing, because the handler answers with the op context from this copy.
        VchnlKeepRequest(rec, msg, len);
        rec->work = {vf,   op, VchnlPfObjDone, kind, VchnlGet32(msg + kVchnlHdr + 4),
                     VchnlGet32(msg + kVchnlHdr + 8)};
        brakiw_pf_queue_vf_work(dev, &rec->work, vf->vf_idx);
        break;
    }
    case BRAKIW_VCHNL_OP_GET_PE_STATISTICS: {
        if (vf == nullptr) break;
        brakiw_dev_hw_stats stats{};
        const int32_t status = brakiw_gather_pestats(&vf->pestat, &stats);
        if (status != BRAKIW_SUCCESS) {
            VchnlPfStatus(dev, vf_id, op_ctx, status);
        } else {
            // The payload mirrors the layout of brakiw_dev_hw_stats, since the VF copies it
            // straight into that structure. The 64-bit counters therefore start at their offsetof
            // and not right after the 32-bit ones, and any padding between stays 0.
            uint8_t payload[sizeof(brakiw_dev_hw_stats)] = {};
            for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) VchnlPut32(payload + 4 * i, stats.stat_value_32[i]);
            for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i)
                VchnlPut64(payload + offsetof(brakiw_dev_hw_stats, stat_value_64) + 8 * i, stats.stat_value_64[i]);
            VchnlPfAnswer(dev, vf_id, op_ctx, 0, payload, kVchnlStatsResp,
                          "%s: vchnl_pf_send_get_pe_stats_resp: virt channel send failed 0x%x\n",
                          "vchnl_pf_send_get_pe_stats_resp");
        }
        vf->iw_vf_busy = 0;
        break;
    }
    default:
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: brakiw_vchnl_recv_pf: Invalid OpCode 0x%x\n",
                           "brakiw_vchnl_recv_pf", op);
        VchnlPfStatus(dev, vf_id, op_ctx, BRAKIW_ERR_OPCODE);
        if (vf != nullptr) vf->iw_vf_busy = 0;
        break;
    }
    // A refused request also returns success: the refusal has gone to the VF as the answer's
    // status.
    return BRAKIW_SUCCESS;
}

// The returned pointer leads into the VF's record, so it must not be used after that record is
// freed by a failed function command or by brakiw_vchnl_pf_release.
brakiw_vchnl_pf_work* brakiw_vchnl_pf_pending_work(brakiw_sc_dev* dev, uint32_t vf_id) {
    if (dev == nullptr) return nullptr;
    for (brakiw_vfdev* vf : dev->vf_dev)
        if (vf != nullptr && vf->vf_id == vf_id) return vf->iw_vf_busy ? &VchnlRecord(vf)->work : nullptr;
    return nullptr;
}

void brakiw_vchnl_pf_release(brakiw_sc_dev* dev) {
    if (dev == nullptr) return;
    // Iterates by reference so that each slot is emptied before its block is freed; a second call
    // then finds nothing to free. No answer is sent for requests still in progress.
    for (brakiw_vfdev*& vf : dev->vf_dev) {
        if (vf == nullptr) continue;
        brakiw_vchnl_vf_record* rec = VchnlRecord(vf);
        vf = nullptr;
        VchnlFreeRecord(dev, rec);
    }
}

// ---- VF response handler ----

int32_t brakiw_vchnl_recv_vf(brakiw_sc_dev* dev, uint32_t /*vf_id*/, uint8_t* msg, uint16_t len) {
    if (dev == nullptr || msg == nullptr || len < kVchnlHdr) return BRAKIW_SUCCESS;
    // The op context is only compared with the request this device is waiting for, never followed.
    brakiw_virtchnl_req* req = dev->vchnl_pending;
    // A late answer to a request that has ended fails this comparison and changes nothing.
    if (req == nullptr || VchnlGet64(msg) != reinterpret_cast<uintptr_t>(req)) {
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: response for no pending request\n",
                           "brakiw_vchnl_recv_vf");
        return BRAKIW_SUCCESS;
    }
    // Recorded before the length test, so an answer of unexpected size still ends the request with
    // its status.
    req->answered = 1;
    req->ret_code = static_cast<int16_t>(VchnlGet16(msg + 10));
    // Only an exact fit is copied, so parm cannot be overrun. A version request expects 4 + 16 =
    // 20 bytes; a 17-byte error answer takes the other branch, and the caller gets its ret_code.
    if (len == uint32_t{req->parm_len} + kVchnlHdr) {
        if (req->parm != nullptr && req->parm_len != 0) {
            std::memcpy(req->parm, msg + kVchnlHdr, req->parm_len);
            req->copied = 1;
        }
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: Got response, data size %u\n", "brakiw_vchnl_recv_vf",
                           static_cast<uint32_t>(req->parm_len));
    } else {
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: error length on response, Got %u, expected %u\n",
                           "brakiw_vchnl_recv_vf", static_cast<uint32_t>(len), req->parm_len + kVchnlHdr);
    }
    return BRAKIW_SUCCESS;
}

// ---- VF requests ----

int32_t brakiw_vchnl_vf_get_ver(brakiw_sc_dev* dev, uint32_t* vchnl_ver) {
    // With a null vchnl_ver the expected payload is 0, so nothing is copied and the answer's
    // status alone decides the result.
    return VchnlVfRequest(dev, BRAKIW_VCHNL_OP_GET_VERSION, BRAKIW_VCHNL_LEN_SHORT, nullptr, 0, vchnl_ver,
                          vchnl_ver != nullptr ? 4 : 0, "vchnl_vf_send_get_ver_req", "brakiw_vchnl_vf_get_ver");
}

// Has to succeed before the object and statistics requests, which the PF leaves unanswered for a
// VF it has no record of. A new VF's answer waits for a command on the PF; asking again returns
// the stored id.
int32_t brakiw_vchnl_vf_get_hmc_fcn(brakiw_sc_dev* dev, uint16_t* hmc_fcn) {
    return VchnlVfRequest(dev, BRAKIW_VCHNL_OP_GET_HMC_FUNCTION, BRAKIW_VCHNL_LEN_SHORT, nullptr, 0, hmc_fcn,
                          hmc_fcn != nullptr ? 2 : 0, "vchnl_vf_send_get_hmc_fcn_req", "brakiw_vchnl_vf_get_hmc_fcn");
}

// Expects no data back, only the status of the PF's create, or of the HMC setup that the first add
// triggers.
int32_t brakiw_vchnl_vf_add_hmc_objs(brakiw_sc_dev* dev, uint32_t rsrc_type, uint32_t start_index,
                                     uint32_t rsrc_count) {
    const uint32_t words[] = {rsrc_type, start_index, rsrc_count};
    return VchnlVfRequest(dev, BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE, BRAKIW_VCHNL_LEN_OBJ_RANGE, words, 3, nullptr, 0,
                          "vchnl_vf_send_add_hmc_objs_req", "brakiw_vchnl_vf_add_hmc_objs");
}

// Sends the same three words as an add, so only the op code tells the PF which to do.
int32_t brakiw_vchnl_vf_del_hmc_obj(brakiw_sc_dev* dev, uint32_t rsrc_type, uint32_t start_index,
                                    uint32_t rsrc_count) {
    const uint32_t words[] = {rsrc_type, start_index, rsrc_count};
    return VchnlVfRequest(dev, BRAKIW_VCHNL_OP_DEL_HMC_OBJ_RANGE, BRAKIW_VCHNL_LEN_OBJ_RANGE, words, 3, nullptr, 0,
                          "vchnl_vf_send_del_hmc_objs_req", "brakiw_vchnl_vf_del_hmc_obj");
}

// Request and answer are both 264 bytes, but the request's 248 bytes after the header are zeros.
// hw_stats is written only when the full-size answer arrives.
int32_t brakiw_vchnl_vf_get_pe_stats(brakiw_sc_dev* dev, brakiw_dev_hw_stats* hw_stats) {
    return VchnlVfRequest(dev, BRAKIW_VCHNL_OP_GET_PE_STATISTICS, BRAKIW_VCHNL_LEN_PE_STATS, nullptr, 0, hw_stats,
                          hw_stats != nullptr ? sizeof(brakiw_dev_hw_stats) : 0, "vchnl_vf_send_get_pe_stats_req",
                          "brakiw_vchnl_vf_get_pe_stats");
}
