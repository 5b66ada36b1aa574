// The 40G RDMA engine's virtual channel between a VF and its PF: the VF asks the PF for its
// channel version, its HMC function, ranges of HMC objects and its protocol-engine statistics.
// The transport is the send callback the caller of device init supplies; the PF's request handler
// and the VF's response handler are the receive handlers device init installs.
//
// Request (little-endian): op code (u16), op version (u16, 0), message length (u16), reserved
// (u16), op context (u64: the sender's pending-request record, returned unchanged), payload.
// Response: op context (u64), message length (u16), status (s16), reserved (u32), payload.
#pragma once

#include <cstdint>

#include "brakiw_hmc.h"
#include "brakiw_type.h"

enum : uint16_t {
    BRAKIW_VCHNL_OP_GET_VERSION = 0,
    BRAKIW_VCHNL_OP_GET_HMC_FUNCTION = 1,
    BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE = 2,
    BRAKIW_VCHNL_OP_DEL_HMC_OBJ_RANGE = 3,
    BRAKIW_VCHNL_OP_GET_PE_STATISTICS = 4,
};

constexpr uint32_t BRAKIW_VCHNL_HEADER_SIZE = 16;  // requests and responses alike
constexpr uint32_t BRAKIW_VCHNL_MAX_MESSAGE = 264;  // the largest message either side sends
constexpr uint32_t BRAKIW_VCHNL_CHNL_VER = 0;

// Request lengths by op code.
constexpr uint16_t BRAKIW_VCHNL_LEN_SHORT = 17;  // get version, get HMC function
constexpr uint16_t BRAKIW_VCHNL_LEN_OBJ_RANGE = 28;
constexpr uint16_t BRAKIW_VCHNL_LEN_PE_STATS = 264;

// The VF's pending request: kept by the sender while it waits, named by the op context. The
// request message is built here too.
struct brakiw_virtchnl_req {
    brakiw_sc_dev* dev;
    uint8_t* msg;           // the request message (msg_area)
    void* parm;             // response payload buffer
    uint16_t parm_len;      // expected response payload size
    int16_t ret_code;       // the response's status, 0 until one arrives
    uint8_t answered;       // a response arrived
    uint8_t copied;         // its payload was taken
    uint8_t msg_area[BRAKIW_VCHNL_MAX_MESSAGE];
};

// Work the PF hands to its hooks for a VF (the HMC function command of a new VF, an object range
// to add or delete), with the handler the hook runs when the work is done.
struct brakiw_vchnl_pf_work;
using brakiw_vchnl_pf_done = void (*)(brakiw_sc_dev* dev, brakiw_vchnl_pf_work* work, const brakiw_ccq_cqe_info* info);

struct brakiw_vchnl_pf_work {
    brakiw_vfdev* vf_dev;
    uint16_t op_code;
    brakiw_vchnl_pf_done done;
    // The object range of an add or delete.
    uint32_t obj_type;
    uint32_t start_index;
    uint32_t obj_count;
};

// A VF record the PF's channel keeps: the engine's VF device record first (the device's VF table
// points at it), then what the channel needs of its own. Every VF record in the table is made here.
struct brakiw_vchnl_vf_record {
    brakiw_vfdev vf;
    brakiw_virt_mem mem;  // the block this record lives in
    uint8_t hmc_initialized;
    uint8_t ready;
    uint16_t last_len;
    uint8_t last_msg[BRAKIW_VCHNL_MAX_MESSAGE];  // the request in progress (its first last_len bytes)
    brakiw_vchnl_pf_work work;
};

// Receive handlers: the PF's (0 once the device and message are there; -5 / -48 else) and the VF's
// (always 0).
int32_t brakiw_vchnl_recv_pf(brakiw_sc_dev* dev, uint32_t vf_id, uint8_t* msg, uint16_t len);
int32_t brakiw_vchnl_recv_vf(brakiw_sc_dev* dev, uint32_t vf_id, uint8_t* msg, uint16_t len);

// The VF's requests; each answers the send's failure, the wait hook's failure or the answer's status.
int32_t brakiw_vchnl_vf_get_ver(brakiw_sc_dev* dev, uint32_t* vchnl_ver);
int32_t brakiw_vchnl_vf_get_hmc_fcn(brakiw_sc_dev* dev, uint16_t* hmc_fcn);
int32_t brakiw_vchnl_vf_add_hmc_objs(brakiw_sc_dev* dev, uint32_t rsrc_type, uint32_t start_index,
                                     uint32_t rsrc_count);
int32_t brakiw_vchnl_vf_del_hmc_obj(brakiw_sc_dev* dev, uint32_t rsrc_type, uint32_t start_index,
                                    uint32_t rsrc_count);
int32_t brakiw_vchnl_vf_get_pe_stats(brakiw_sc_dev* dev, brakiw_dev_hw_stats* hw_stats);

// The work the PF's hooks hold for a VF whose request is in progress; null when there is none.
brakiw_vchnl_pf_work* brakiw_vchnl_pf_pending_work(brakiw_sc_dev* dev, uint32_t vf_id);
// Frees the PF's VF records (when the device goes away).
void brakiw_vchnl_pf_release(brakiw_sc_dev* dev);
