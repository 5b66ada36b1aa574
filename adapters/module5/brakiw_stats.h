// The 40G RDMA engine's protocol-engine statistics: the counter registers of one PCI function
// (PF or VF, chosen by its HMC function id), read through the register window and accumulated in
// the statistics record, and the operation table iw_device_pestat_ops through which the device
// and the virtual channel reach them.
#pragma once

#include <cstdint>

#include "brakiw_osdep.h"

constexpr uint32_t BRAKIW_PESTAT_32_COUNT = 9;
constexpr uint32_t BRAKIW_PESTAT_64_COUNT = 26;

// The gathered counters (248 bytes; also the payload of the VF statistics answer).
struct brakiw_dev_hw_stats {
    uint32_t stat_value_32[BRAKIW_PESTAT_32_COUNT];
    uint32_t reserved;
    uint64_t stat_value_64[BRAKIW_PESTAT_64_COUNT];
};
static_assert(sizeof(brakiw_dev_hw_stats) == 248);

struct brakiw_dev_pestat;

// iw_device_pestat_ops, in slot order. The reads answer BRAKIW_ERR_BAD_PTR for a record without
// its tag or hardware record and BRAKIW_ERR_INDEX_RANGE for a counter index out of range.
struct brakiw_pestat_ops {
    int32_t (*iw_hw_stat_init)(brakiw_dev_pestat* stats, uint8_t hmc_fn_id, brakiw_hw* hw, bool is_pf);
    int32_t (*iw_hw_stat_read_32)(brakiw_dev_pestat* stats, uint32_t index, uint32_t* value);
    int32_t (*iw_hw_stat_read_64)(brakiw_dev_pestat* stats, uint32_t index, uint64_t* value);
    int32_t (*iw_hw_stat_read_all)(brakiw_dev_pestat* stats, brakiw_dev_hw_stats* out);
    int32_t (*iw_hw_stat_refresh_all)(brakiw_dev_pestat* stats);
};

extern const brakiw_pestat_ops iw_device_pestat_ops;

// The statistics sub-record of a device (and of each VF record a PF keeps).
struct brakiw_dev_pestat {
    uint32_t tag;  // BRAKIW_TAG_DEVICE
    brakiw_hw* hw;
    brakiw_pestat_ops ops;
    uint32_t accum_32[BRAKIW_PESTAT_32_COUNT];
    uint64_t accum_64[BRAKIW_PESTAT_64_COUNT];
    uint64_t last_64[BRAKIW_PESTAT_64_COUNT];
    uint32_t last_32[BRAKIW_PESTAT_32_COUNT];
    uint32_t offsets_32[BRAKIW_PESTAT_32_COUNT];  // register offsets; 0: the counter has no register
    uint32_t offsets_64[BRAKIW_PESTAT_64_COUNT];
};

// Sets the tag and the operations; answers 0 (BRAKIW_ERR_BAD_PTR for a missing record).
int32_t brakiw_init_pestat(brakiw_dev_pestat* stats);

// Fills the register offsets of the function's counters and takes every counter's current value
// as the starting point; the accumulated totals are kept.
int32_t brakiw_init_pestat_registers(brakiw_dev_pestat* stats, uint8_t hmc_fn_id, brakiw_hw* hw, bool is_pf);
// One counter: read it, accumulate what it moved since the last read, answer the total.
int32_t brakiw_read_pestat_32(brakiw_dev_pestat* stats, uint32_t index, uint32_t* value);
int32_t brakiw_read_pestat_64(brakiw_dev_pestat* stats, uint32_t index, uint64_t* value);
// Every counter, into the gathered record or only into the totals.
int32_t brakiw_gather_pestats(brakiw_dev_pestat* stats, brakiw_dev_hw_stats* out);
int32_t brakiw_update_pestats(brakiw_dev_pestat* stats);
