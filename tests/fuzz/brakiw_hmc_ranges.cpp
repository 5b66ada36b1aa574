// The 40G RDMA engine's object ranges over an FPM layout the firmware answered: whatever the
// bases, counts and object sizes, creating and deleting a range of objects stays within the SD
// table, lists each SD once and in order, and keeps the count of valid SDs right.
//
// Input: 128 bytes of FPM query buffer, 128 bytes of FPM commit buffer (the rest zero), then
// groups of 9 bytes: object kind (mod 15), first index (u32 LE), count (u32 LE). The SD table
// holds every SD, all set up as paged and valid; the ranges are of a function other than the
// device's own, so that no page is wanted.
#include <cstring>
#include <vector>

#include "../../adapters/module5/brakiw_hmc.h"
#include "fuzz/fuzz.h"

int FuzzTarget_brakiw_hmc_ranges(const uint8_t* data, size_t size);

namespace {

uint32_t FuzzHmcRangesU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

int FuzzTarget_brakiw_hmc_ranges(const uint8_t* data, size_t size) {
    alignas(8) uint8_t query[BRAKIW_FPM_BUF_SIZE] = {};
    alignas(8) uint8_t commit[BRAKIW_FPM_BUF_SIZE] = {};
    std::memcpy(query, data, size < sizeof(query) ? size : sizeof(query));
    if (size > sizeof(query)) {
        const size_t rest = size - sizeof(query);
        std::memcpy(commit, data + sizeof(query), rest < sizeof(commit) ? rest : sizeof(commit));
    }
    brakiw_hmc_obj_info obj[BRAKIW_HMC_IW_MAX] = {};
    brakiw_hmc_info info{};
    info.hmc_obj = obj;
    brakiw_hmc_fpm_misc misc{};
    brakiw_parse_fpm_query_buf(query, &info, &misc);
    brakiw_parse_fpm_commit_buf(commit, obj);
    info.tag = BRAKIW_TAG_HMC_INFO;
    info.hmc_fn_id = 16;
    const uint32_t sd_cnt = info.sd_table.sd_cnt;
    std::vector<brakiw_hmc_sd_entry> entries(sd_cnt + 1);
    std::vector<uint16_t> indexes(sd_cnt + 1);
    for (brakiw_hmc_sd_entry& sd : entries) {
        sd.entry_type = BRAKIW_SD_TYPE_PAGED;
        sd.valid = 1;
    }
    info.sd_table.sd_entry = entries.data();
    info.sd_table.sd_indexes = indexes.data();
    info.sd_table.use_cnt = sd_cnt;

    brakiw_hmc_info own{};
    brakiw_sc_dev dev{};
    dev.tag = BRAKIW_TAG_DEVICE;
    dev.is_pf = 1;
    dev.hmc_info = &own;

    for (size_t at = 2 * BRAKIW_FPM_BUF_SIZE; at + 9 <= size; at += 9) {
        const uint32_t kind = data[at] % BRAKIW_HMC_IW_MAX;
        const uint32_t start = FuzzHmcRangesU32(data + at + 1), count = FuzzHmcRangesU32(data + at + 5);
        brakiw_hmc_create_obj_info create{};
        create.hmc_info = &info;
        create.rsrc_type = kind;
        create.start_idx = start;
        create.count = count;
        create.entry_type = BRAKIW_SD_TYPE_PAGED;
        create.is_pf = 1;
        const uint32_t valid_before = info.sd_table.use_cnt;
        const int32_t created = brakiw_sc_create_hmc_obj(&dev, &create);
        // Every SD is set up already: nothing new is listed or counted.
        FUZZ_CHECK(created == BRAKIW_SUCCESS || created == BRAKIW_ERR_INVALID_OBJ_INDEX ||
                   created == BRAKIW_ERR_INVALID_OBJ_COUNT || created == BRAKIW_ERR_INVALID_SD_INDEX);
        FUZZ_CHECK(create.add_sd_cnt == 0 && info.sd_table.use_cnt == valid_before);

        brakiw_hmc_del_obj_info del{};
        del.hmc_info = &info;
        del.rsrc_type = kind;
        del.start_idx = start;
        del.count = count;
        del.is_pf = 1;
        const int32_t deleted = brakiw_sc_del_hmc_obj(&dev, &del);
        FUZZ_CHECK(del.del_sd_cnt <= sd_cnt);
        FUZZ_CHECK(info.sd_table.use_cnt == valid_before - del.del_sd_cnt);
        for (uint32_t i = 0; i < del.del_sd_cnt; ++i) {
            FUZZ_CHECK(indexes[i] < sd_cnt);
            FUZZ_CHECK(i == 0 || indexes[i] > indexes[i - 1]);
        }
        // The SDs listed cannot be cleared in hardware here: no control QP.
        FUZZ_CHECK(deleted != BRAKIW_SUCCESS || del.del_sd_cnt == 0);
        for (uint32_t i = 0; i < del.del_sd_cnt; ++i) entries[indexes[i]] = {BRAKIW_SD_TYPE_PAGED, 1};
        info.sd_table.use_cnt = valid_before;
    }
    return 0;
}

TARN_FUZZ_TARGET(brakiw_hmc_ranges)
