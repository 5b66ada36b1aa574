// The 40G RDMA engine's FPM query and commit buffers as the firmware leaves them, taken from the
// input: every field read stays within its bits, every object size is a power of two, the SD
// count is the first SD index plus the maximum SDs, and every committed base is a whole number of
// 512-byte units.
//
// Input: up to 128 bytes, the buffer (the rest zero).
#include <cstring>

#include "../../adapters/module5/brakiw_hmc.h"
#include "fuzz/fuzz.h"

int FuzzTarget_brakiw_fpm_buffers(const uint8_t* data, size_t size);

int FuzzTarget_brakiw_fpm_buffers(const uint8_t* data, size_t size) {
    alignas(8) uint8_t buf[BRAKIW_FPM_BUF_SIZE] = {};
    std::memcpy(buf, data, size < sizeof(buf) ? size : sizeof(buf));
    brakiw_hmc_obj_info obj[BRAKIW_HMC_IW_MAX] = {};
    brakiw_hmc_info info{};
    info.hmc_obj = obj;
    brakiw_hmc_fpm_misc misc{};
    FUZZ_CHECK(brakiw_parse_fpm_query_buf(buf, &info, &misc) == BRAKIW_SUCCESS);
    FUZZ_CHECK(info.first_sd_index <= 0x3FFF && misc.max_sds <= 0x3FFF);
    FUZZ_CHECK(info.sd_table.sd_cnt == info.first_sd_index + misc.max_sds);
    FUZZ_CHECK(obj[BRAKIW_HMC_IW_QP].max_cnt <= 0x7FFFF && obj[BRAKIW_HMC_IW_CQ].max_cnt <= 0x3FFFF);
    for (const brakiw_hmc_obj_info& o : obj) FUZZ_CHECK(o.size == 0 || (o.size & (o.size - 1)) == 0);
    FUZZ_CHECK(misc.max_ceqs <= 0xFF && misc.ht_multiplier <= 0xF && misc.timer_bucket <= 0xFFFF);
    FUZZ_CHECK(brakiw_parse_fpm_commit_buf(buf, obj) == BRAKIW_SUCCESS);
    for (const brakiw_hmc_obj_info& o : obj) FUZZ_CHECK(o.base % BRAKIW_FPM_BASE_UNIT == 0);
    return 0;
}

TARN_FUZZ_TARGET(brakiw_fpm_buffers)
