// The 40G RDMA engine's HMC function set-up: FPM query and commit, object counts and the SD table
// size (brakiw_hmc.h).
#include "brakiw_hmc.h"

#include <algorithm>

#include "brakiw_pble.h"

namespace {

constexpr uint32_t kHmcCat = BRAKIW_DEBUG_CATEGORY;

// `width` must stay below 64, as a full-width shift is undefined. HmcBits(0x2000000010, 32, 14)
// gives 0x20.
uint64_t HmcBits(uint64_t value, unsigned lsb, unsigned width) {
    return (value >> lsb) & ((uint64_t{1} << width) - 1);
}

// Byte totals saturate: a firmware size that would wrap must not make a configuration look small.
uint64_t HmcBytes(const brakiw_hmc_obj_info& obj) {
    // The count is tested first to keep the division away from zero; a kind with no objects takes
    // 0 bytes.
    if (obj.cnt != 0 && obj.size > UINT64_MAX / obj.cnt) return UINT64_MAX;
    return obj.size * obj.cnt;
}

// Comparing against the room left avoids wrapping in the test itself. Once a total reaches
// UINT64_MAX it stays there, and the configuration is seen as too large.
uint64_t HmcAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool HmcIsOwn(const brakiw_sc_dev* dev, uint8_t hmc_fn_id) { return hmc_fn_id == dev->hmc_fn_id; }

// PF ids other than the device's own, and ids past the VFs', are refused.
bool HmcIdUsable(const brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    if (HmcIsOwn(dev, hmc_fn_id)) return true;
    return hmc_fn_id >= BRAKIW_FIRST_VF_HMC_FCN_ID && hmc_fn_id <= BRAKIW_LAST_VF_HMC_FCN_ID;
}

// Sizes the engine fixes whatever the firmware answered.
void HmcFixSizes(brakiw_hmc_obj_info* obj) {
    obj[8].size = 4;
    obj[10].size = 4;
    obj[BRAKIW_HMC_IW_PBLE].size = 8;
    obj[5].size = 8192;
    obj[5].max_cnt = 1;
}

// Replaces the SD entry array of `info` by a cleared one of `entries` entries. The same block holds,
// after the entries, the list of SD indexes a create or delete of objects touches (one u16 per SD).
int32_t HmcAllocSdEntries(brakiw_sc_dev* dev, brakiw_hmc_info* info, uint64_t entries) {
    brakiw_hmc_sd_table& table = info->sd_table;
    if (table.sd_entry_mem.va != nullptr) brakiw_free_virt_mem(dev->hw, &table.sd_entry_mem);
    // The pointers are cleared before anything can fail, so an error return leaves no pointer into
    // the freed block.
    table.sd_entry = nullptr;
    table.sd_indexes = nullptr;
    const uint64_t entry_bytes = entries * sizeof(brakiw_hmc_sd_entry);
    const uint64_t bytes = entry_bytes + entries * sizeof(uint16_t);
    // The allocator takes a 32-bit size, and without this check the cast below would cut a larger
    // one short.
    if (bytes > UINT32_MAX) return BRAKIW_ERR_NO_MEMORY;
    const int32_t status = brakiw_allocate_virt_mem(dev->hw, &table.sd_entry_mem, static_cast<uint32_t>(bytes));
    if (status == BRAKIW_SUCCESS) {
        table.sd_entry = static_cast<brakiw_hmc_sd_entry*>(table.sd_entry_mem.va);
        // The index list starts right behind the last entry and is freed together with the
        // entries, so it must not be released on its own.
        table.sd_indexes = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(table.sd_entry_mem.va) + entry_bytes);
    }
    return status;
}

uint32_t HmcPowerOfTwoAtLeast(uint32_t value) {
    // The 64-bit counter lets the loop end for values above 2^31, where a 32-bit one would shift
    // to 0 and spin. 5 gives 8, 8 stays 8, 0 gives 1, and 0x80000001 is capped at UINT32_MAX.
    uint64_t p = 1;
    while (p < value) p <<= 1;
    return static_cast<uint32_t>(std::min<uint64_t>(p, UINT32_MAX));
}

// Clamps instead of truncating, so an oversized product does not turn into a small count.
uint32_t HmcCount(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

// One pass of the count choice for `h` QPs, `m` kind-6 objects and `l` PBLEs; answers the bytes.
uint64_t HmcFillCounts(brakiw_sc_dev* dev, brakiw_hmc_obj_info* obj, uint32_t h, uint32_t m, uint32_t l) {
    const brakiw_hmc_fpm_misc& misc = dev->hmc_fpm_misc;
    const uint64_t h64 = h;
    obj[BRAKIW_HMC_IW_QP].cnt = h;
    // The present count acts as the upper limit. brakiw_config_fpm_values seeds it with the
    // firmware's maximum, and later passes can only lower it.
    obj[BRAKIW_HMC_IW_CQ].cnt = HmcCount(std::min<uint64_t>(obj[BRAKIW_HMC_IW_CQ].cnt, 2 * h64));
    obj[2].cnt = 0;
    const uint32_t p = HmcPowerOfTwoAtLeast(h);
    // The hash table is sized from the rounded QP count: 100 QPs round to 128, and a multiplier of
    // 2 gives 256 entries.
    obj[BRAKIW_HMC_IW_HTE].cnt = HmcCount(uint64_t{p} * misc.ht_multiplier);
    brakiw_debug_print(dev, kHmcCat, "%s: hte power of two %u, qps x ht multiplier %llu\n",
                       "brakiw_config_fpm_values", p, static_cast<unsigned long long>(h64 * misc.ht_multiplier));
    // This kind keeps its maximum in every pass, so its bytes do not shrink when the other counts
    // do.
    obj[4].cnt = obj[4].max_cnt;
    obj[5].cnt = 1;
    obj[6].cnt = m;
    obj[7].cnt = HmcCount(2 * h64);
    // A block size of 0 from the firmware gives no blocks rather than a division fault.
    obj[8].cnt = misc.xf_block_size != 0 ? HmcCount(2 * h64 / misc.xf_block_size) : 0;
    obj[9].cnt = HmcCount(32 * h64);
    obj[10].cnt = misc.q1_block_size != 0 ? HmcCount(32 * h64 / misc.q1_block_size) : 0;
    // One group of timer buckets serves each started block of 512 QPs: 511 QPs need one group,
    // 1000 need (1000 >> 9) + 1 = 2.
    obj[11].cnt = HmcCount(((h64 >> 9) + 1) * misc.timer_bucket);
    obj[12].cnt = 0;
    obj[13].cnt = 0;
    obj[BRAKIW_HMC_IW_PBLE].cnt = l;
    uint64_t total = 0;
    for (uint32_t i = 0; i < BRAKIW_HMC_IW_MAX; ++i) {
        total = HmcAdd(total, HmcBytes(obj[i]));
        brakiw_debug_print(dev, kHmcCat, "%s: i[%04d] bytes_needed[x%08llX] cnt[x%04X] size[x%08llX]\n",
                           "brakiw_config_fpm_values", i, static_cast<unsigned long long>(total), obj[i].cnt,
                           static_cast<unsigned long long>(obj[i].size));
    }
    return total;
}

}  // namespace

int32_t brakiw_parse_fpm_query_buf(const void* buf, brakiw_hmc_info* info, brakiw_hmc_fpm_misc* misc) {
    brakiw_hmc_obj_info* obj = info->hmc_obj;
    const uint64_t q0 = brakiw_get_wqe_qword(buf, 0);
    info->first_sd_index = static_cast<uint16_t>(HmcBits(q0, 0, 14));
    misc->max_sds = static_cast<uint32_t>(HmcBits(q0, 32, 14));
    // For the device's own function this is provisional; brakiw_config_fpm_values replaces it with
    // a count worked out from the committed objects.
    info->sd_table.sd_cnt = info->first_sd_index + misc->max_sds;
    for (uint32_t kind = 0; kind < BRAKIW_HMC_IW_MAX; ++kind) {
        if (kind == 5) continue;  // not described by the firmware
        // Qword 0 holds the SD range, so kinds 0 to 4 are found one qword later, in 1 to 5. Kind 5
        // has no qword, and from kind 6 on the two numbers agree.
        const uint64_t q = brakiw_get_wqe_qword(buf, kind < 5 ? kind + 1 : kind);
        const unsigned width = kind == BRAKIW_HMC_IW_QP ? 19 : kind == BRAKIW_HMC_IW_CQ ? 18 : 32;
        obj[kind].max_cnt = static_cast<uint32_t>(HmcBits(q, 0, width));
        // The firmware gives the size as an exponent: 7 means 128 bytes.
        obj[kind].size = uint64_t{1} << HmcBits(q, 32, 6);
    }
    // The upper halves of qwords 8 and 10 are block sizes, not exponents. The sizes the loop
    // derived from them for kinds 8 and 10 are replaced later by HmcFixSizes.
    misc->xf_block_size = static_cast<uint32_t>(brakiw_get_wqe_qword(buf, 8) >> 32);
    misc->q1_block_size = static_cast<uint32_t>(brakiw_get_wqe_qword(buf, 10) >> 32);
    const uint64_t q15 = brakiw_get_wqe_qword(buf, 15);
    misc->max_ceqs = static_cast<uint32_t>(HmcBits(q15, 0, 8));
    misc->ht_multiplier = static_cast<uint32_t>(HmcBits(q15, 16, 4));
    misc->timer_bucket = static_cast<uint32_t>(HmcBits(q15, 32, 16));
    return BRAKIW_SUCCESS;
}

int32_t brakiw_parse_fpm_commit_buf(const void* buf, brakiw_hmc_obj_info* obj) {
    for (uint32_t kind = 0; kind < BRAKIW_HMC_IW_MAX; ++kind) {
        const uint64_t q = brakiw_get_wqe_qword(buf, kind);
        obj[kind].base = (q >> 32) * BRAKIW_FPM_BASE_UNIT;
        const uint32_t cnt = static_cast<uint32_t>(q);
        // A zero count in the reply leaves the chosen count alone. A qword of 0x0000000300000100
        // sets the base to 3 units and the count to 256.
        if (cnt != 0) obj[kind].cnt = cnt;
    }
    return BRAKIW_SUCCESS;
}

// Matches on the VF's HMC function id, not on its slot in vf_dev; empty slots are skipped and an
// unknown id gives null.
brakiw_vfdev* brakiw_find_vf_device(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    for (brakiw_vfdev* vf : dev->vf_dev)
        if (vf != nullptr && vf->pmf_index == hmc_fn_id) return vf;
    return nullptr;
}

brakiw_hmc_info* brakiw_find_vf_hmc_info(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    brakiw_vfdev* vf = brakiw_find_vf_device(dev, hmc_fn_id);
    return vf != nullptr ? &vf->hmc_info : nullptr;
}

// Queries one function's limits and fills its object table. The device's own function uses the
// buffers and hmc_info already attached to `dev`; a VF uses those in its own record. The counts to
// use are chosen afterwards, by brakiw_config_fpm_values or brakiw_pf_init_vfhmc.
int32_t brakiw_sc_init_iw_hmc(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    if (!HmcIdUsable(dev, hmc_fn_id)) return BRAKIW_ERR_INVALID_HMC_FCN_ID;
    brakiw_debug_print(dev, kHmcCat, "hmc_fn_id %u, dev->hmc_fn_id %u\n", hmc_fn_id, dev->hmc_fn_id);
    brakiw_hmc_info* info = nullptr;
    brakiw_vfdev* vf = nullptr;
    brakiw_fpm_buffer query{};
    int32_t status = BRAKIW_SUCCESS;
    if (HmcIsOwn(dev, hmc_fn_id)) {
        info = dev->hmc_info;
        if (info == nullptr || info->hmc_obj == nullptr || dev->fpm_query_buf == nullptr || dev->cqp == nullptr)
            return BRAKIW_ERR_BAD_PTR;
        query = {dev->fpm_query_buf, dev->fpm_query_buf_pa};
        info->hmc_fn_id = hmc_fn_id;
        info->tag = BRAKIW_TAG_HMC_INFO;
        // The device's own query waits on the tail register, so it also works before a CCQ exists.
        status = dev->iw_cqp_misc_ops->query_fpm_values(dev->cqp, 0, hmc_fn_id, &query, true,
                                                     BRAKIW_CQP_WAIT_POLL_REGS);
    } else {
        vf = brakiw_find_vf_device(dev, hmc_fn_id);
        if (vf == nullptr) {
            brakiw_debug_print(dev, kHmcCat, "brakiw_sc_init_iw_hmc: incorrect vf_dev\n");
            return BRAKIW_ERR_BAD_PTR;
        }
        info = &vf->hmc_info;
        // The object pointer must be set before parsing, which writes the limits through it.
        info->hmc_obj = vf->hmc_obj;
        brakiw_debug_print(dev, kHmcCat, "vf_dev %p, hmc_info %p, hmc_obj %p\n", static_cast<void*>(vf),
                           static_cast<void*>(info), static_cast<void*>(info->hmc_obj));
        brakiw_vf_alloc_fpm_bufs(dev, vf->vf_idx);
        // Nothing fills the VF's buffer here: without one there is nothing to read.
        if (vf->fpm_query_buf.va == nullptr) return BRAKIW_ERR_BAD_PTR;
        query = vf->fpm_query_buf;
        info->hmc_fn_id = hmc_fn_id;
        info->tag = BRAKIW_TAG_HMC_INFO;
        status = brakiw_vf_query_fpm(dev, hmc_fn_id);
    }
    if (status != BRAKIW_SUCCESS) return status;

    // The device has a single hmc_fpm_misc, so after this call it describes the function queried
    // last.
    brakiw_parse_fpm_query_buf(query.va, info, &dev->hmc_fpm_misc);
    brakiw_debug_buf(dev, kHmcCat, "QUERY FPM BUFFER", query.va, BRAKIW_FPM_BUF_SIZE);
    // A VF gets its SD table here. The device's own function gets one in brakiw_config_fpm_values,
    // once its counts are settled.
    if (vf != nullptr) {
        brakiw_vf_query_fpm_done(dev, hmc_fn_id);
        brakiw_parse_fpm_commit_buf(query.va, info->hmc_obj);
        status = HmcAllocSdEntries(dev, info, uint64_t{info->first_sd_index} + info->sd_table.sd_cnt);
        if (status != BRAKIW_SUCCESS) return status;
        brakiw_debug_print(dev, kHmcCat, "TBD: Free SD table on VF reset once implemented in the client interface!!!!");
    }
    HmcFixSizes(info->hmc_obj);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_commit_fpm_buffer(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    if (!HmcIdUsable(dev, hmc_fn_id)) return BRAKIW_ERR_INVALID_HMC_FCN_ID;
    const bool own = HmcIsOwn(dev, hmc_fn_id);
    brakiw_hmc_info* info = own ? dev->hmc_info : brakiw_find_vf_hmc_info(dev, hmc_fn_id);
    // A commit for a VF is completed through the CCQ, so that queue has to exist first; the
    // device's own commit polls registers.
    const uint8_t wait = own ? BRAKIW_CQP_WAIT_POLL_REGS : BRAKIW_CQP_WAIT_POLL_CQ;
    // The tag is written by brakiw_sc_init_iw_hmc, so this refuses a function whose limits were
    // not queried first.
    if (info == nullptr || info->tag != BRAKIW_TAG_HMC_INFO || info->hmc_obj == nullptr) return BRAKIW_ERR_BAD_PTR;
    if (dev->fpm_commit_buf == nullptr || dev->cqp == nullptr) return BRAKIW_ERR_BAD_PTR;
    void* buf = dev->fpm_commit_buf;
    for (uint32_t kind = 0; kind < BRAKIW_HMC_IW_MAX; ++kind)
        brakiw_set_wqe_qword(buf, kind, kind == 5 ? 0 : info->hmc_obj[kind].cnt);
    brakiw_fpm_buffer commit{buf, dev->fpm_commit_buf_pa};
    const int32_t status = dev->iw_cqp_misc_ops->commit_fpm_values(dev->cqp, 0, hmc_fn_id, &commit, true, wait);
    if (status != BRAKIW_SUCCESS) return status;
    brakiw_parse_fpm_commit_buf(buf, info->hmc_obj);
    brakiw_debug_buf(dev, kHmcCat, "COMMIT FPM BUFFER", buf, BRAKIW_FPM_BUF_SIZE);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_config_fpm_values(brakiw_sc_dev* dev, uint32_t qp_count) {
    static const char* const kFn = "brakiw_config_fpm_values";
    dev->hmc_fpm_misc.tag = BRAKIW_TAG_HMC_INFO;
    int32_t status = brakiw_sc_init_iw_hmc(dev, dev->hmc_fn_id);
    if (status != BRAKIW_SUCCESS) {
        brakiw_debug_print(dev, kHmcCat, "brakiw_sc_init_iw_hmc returned error_code = %d\n", status);
        return status;
    }
    brakiw_hmc_info* info = dev->hmc_info;
    brakiw_hmc_obj_info* obj = info->hmc_obj;
    const brakiw_hmc_fpm_misc& misc = dev->hmc_fpm_misc;

    uint64_t estimate = 0;
    for (uint32_t i = 0; i < BRAKIW_HMC_IW_MAX; ++i) {
        // Starting from the maxima matters beyond the log line: the QP count below and the CQ
        // limit in HmcFillCounts are both taken from these values.
        obj[i].cnt = obj[i].max_cnt;
        estimate = HmcAdd(estimate, HmcBytes(obj[i]));
    }
    brakiw_debug_print(dev, kHmcCat, "%s: FW initial max sd_count[%08lld] first_sd_index[%04d]\n", kFn,
                       static_cast<long long>((estimate >> BRAKIW_HMC_SD_SHIFT) + 1), info->first_sd_index);
    brakiw_debug_print(dev, kHmcCat, "%s: sd_count[%u] max_sds[%u]\n", kFn, info->sd_table.sd_cnt, misc.max_sds);

    uint32_t h = std::min(obj[BRAKIW_HMC_IW_QP].cnt, qp_count);
    uint32_t m = 512, l = 0x80000;
    const uint64_t n = qp_count;
    for (;;) {
        const uint64_t total = HmcFillCounts(dev, obj, h, m, l);
        // The 11 leaves ten SDs more than the single one added for the final table size further
        // down.
        const uint64_t needed = (total >> BRAKIW_HMC_SD_SHIFT) + 11;
        brakiw_debug_print(dev, kHmcCat, "%s: calculated sd_count[%08lld] first_sd_index[%04d]\n", kFn,
                           static_cast<long long>(needed), info->first_sd_index);
        if (misc.max_sds >= needed) break;
        // No step left to take: the function's SDs cannot hold even the smallest configuration.
        if (n == 0 || (l <= 1000 * n && m <= 10 * n && h <= n)) {
            brakiw_debug_print(dev, kHmcCat, "%s: no configuration fits max_sds[%u]\n", kFn, misc.max_sds);
            return BRAKIW_ERR_INVALID_OBJ_COUNT;
        }
        // Each value is lowered only while it is above its step, so it stays positive and the
        // unsigned subtraction cannot wrap.
        if (l > 1000 * n) l -= static_cast<uint32_t>(1000 * n);
        if (m > 10 * n) m -= static_cast<uint32_t>(10 * n);
        if (h > n) h -= static_cast<uint32_t>(n);
    }

    status = brakiw_commit_fpm_buffer(dev, dev->hmc_fn_id);
    if (status != BRAKIW_SUCCESS) {
        brakiw_debug_print(dev, kHmcCat, "configure_iw_fpm returned error_cde[x%08X]\n",
                           brakiw_rd32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ERRCODES, BRAKIW_VF_CQP_ERRCODES)));
        return status;
    }

    // The total is added up again because the commit reply may have changed the counts.
    uint64_t total = 0;
    for (uint32_t i = 0; i < BRAKIW_HMC_IW_MAX; ++i) {
        total = HmcAdd(total, HmcBytes(obj[i]));
        brakiw_debug_print(dev, kHmcCat, "%s i[%04d] bytes_needed[x%08llX] cnt[x%04X] size[x%08llX]\n", kFn, i,
                           static_cast<unsigned long long>(total), obj[i].cnt,
                           static_cast<unsigned long long>(obj[i].size));
    }
    info->sd_table.sd_cnt = static_cast<uint32_t>(std::min<uint64_t>((total >> BRAKIW_HMC_SD_SHIFT) + 1, UINT32_MAX));
    // The table also has room for the indexes below first_sd_index, plus two: a count of 10
    // starting at index 4 gives 16 entries.
    status = HmcAllocSdEntries(dev, info, uint64_t{info->sd_table.sd_cnt} + info->first_sd_index + 2);
    if (status != BRAKIW_SUCCESS) {
        brakiw_debug_print(dev, kHmcCat, "%s: failed to allocate memory for sd_entry buffer\n", kFn);
        return status;
    }
    return BRAKIW_SUCCESS;
}

// Prepares a VF's object counts on the PF side. `counts` must hold BRAKIW_HMC_IW_MAX values, or be
// null to take each kind's maximum. The counts are only stored here; brakiw_commit_fpm_buffer
// sends them to the device.
int32_t brakiw_pf_init_vfhmc(brakiw_sc_dev* dev, uint8_t vf_hmc_fn_id, const uint32_t* counts) {
    if (vf_hmc_fn_id < BRAKIW_FIRST_VF_HMC_FCN_ID || vf_hmc_fn_id > BRAKIW_LAST_VF_SETUP_HMC_FCN_ID) {
        brakiw_debug_print(dev, kHmcCat, "brakiw_pf_init_vfhmc: invalid vf_hmc_fn_id  0x%x\n", vf_hmc_fn_id);
        return BRAKIW_ERR_INVALID_HMC_FCN_ID;
    }
    // This has to come before the counts are stored, since it fills in the maxima and may
    // overwrite the counts.
    const int32_t status = brakiw_sc_init_iw_hmc(dev, vf_hmc_fn_id);
    if (status != BRAKIW_SUCCESS) return status;
    brakiw_vfdev* vf = brakiw_find_vf_device(dev, vf_hmc_fn_id);
    if (vf == nullptr) return BRAKIW_ERR_BAD_PTR;
    for (uint32_t kind = 0; kind < BRAKIW_HMC_IW_MAX; ++kind)
        vf->hmc_obj[kind].cnt = counts != nullptr ? counts[kind] : vf->hmc_obj[kind].max_cnt;
    return BRAKIW_SUCCESS;
}

// Entries are matched by position with the fields of brakiw_hmc_ops, so a new operation must go in
// at the same place in both.
const brakiw_hmc_ops iw_hmc_ops = {
    brakiw_sc_init_iw_hmc,
    brakiw_parse_fpm_query_buf,
    brakiw_commit_fpm_buffer,
    brakiw_parse_fpm_commit_buf,
    brakiw_sc_pf_hmc_init_pble,
    brakiw_sc_pf_hmc_alloc_pble,
    brakiw_sc_pfvf_hmc_free_pble,
    brakiw_sc_pf_hmc_del_pble_objects,
    brakiw_sc_pf_hmc_pble_get_va,
    brakiw_sc_pf_hmc_pble_get_first_fpm_idx,
    brakiw_sc_create_hmc_obj,
    brakiw_sc_del_hmc_obj,
    {nullptr, nullptr},
};
