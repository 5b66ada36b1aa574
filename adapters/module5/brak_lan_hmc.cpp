// The 40G shared code's LAN host memory cache: sizing from the queue counts, backing pages in
// device-visible memory with their segment and page descriptors, object lookup and the transmit
// and receive queue contexts as little-endian bit strings.
#include "brak_lan_hmc.h"

#include <cstddef>
#include <cstring>

#include "brak_osdep.h"

namespace {

constexpr uint32_t kHmcTxObjectBytes = 128;
constexpr uint32_t kHmcRxObjectBytes = 32;
constexpr uint32_t kHmcFcoeObjectBytes = 64;
constexpr uint32_t kHmcSdCommandWrite = 0x80000000;
constexpr uint32_t kHmcSdValidPaged = 0x801;
constexpr uint32_t kHmcSdValidDirect = 0x803;
constexpr uint32_t kHmcSdClearPaged = 0x800;
constexpr uint32_t kHmcSdClearDirect = 0x802;
constexpr uint32_t kHmcObjectBaseMask = 0x7FFF;
constexpr uint32_t kHmcContextBytes = 128;  // the largest context the field tables reach

void HmcSetSd(brak_hw* hw, uint64_t pa, uint32_t sd_index, uint32_t type, bool valid) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (valid) {
        high = static_cast<uint32_t>(pa >> 32);
        low = static_cast<uint32_t>(pa) | (type == BRAK_SD_TYPE_PAGED ? kHmcSdValidPaged : kHmcSdValidDirect);
    } else {
        low = type == BRAK_SD_TYPE_PAGED ? kHmcSdClearPaged : kHmcSdClearDirect;
    }
    brak_wr32(hw, BRAK_PFHMC_SDDATAHIGH, high);
    brak_wr32(hw, BRAK_PFHMC_SDDATALOW, low);
    brak_wr32(hw, BRAK_PFHMC_SDCMD, sd_index | kHmcSdCommandWrite);
}

void HmcInvalidatePd(brak_hw* hw, uint32_t sd_index, uint32_t pd_index) {
    brak_wr32(hw, BRAK_PFHMC_PDINV, sd_index | (pd_index << 16));
}

// Sets up one object type; false (with the log line) when the hardware maximum is below the count.
bool HmcSizeObject(brak_hw* hw, brak_hmc_obj_info* obj, brak_hmc_obj_info* full, uint32_t max_cnt, uint32_t count,
                   uint64_t base, uint32_t size_exponent, const char* name) {
    obj->max_cnt = max_cnt;
    obj->cnt = count;
    obj->base = base;
    obj->size = uint64_t{1} << (size_exponent & 63);
    if (count > max_cnt) {
        brak_debug_print(hw, 0, "%s: brak_init_lan_hmc: %s: asks for 0x%x but max allowed is 0x%x, returns error %d\n",
                         "brak_init_lan_hmc", name, count, max_cnt, BRAK_ERR_INVALID_HMC_OBJ_COUNT);
        return false;
    }
    full->max_cnt += max_cnt;
    full->cnt += count;
    return true;
}

// The byte range of an object range and its segment and page-descriptor ranges.
struct HmcRange {
    uint32_t SdIndex;
    uint32_t SdLimit;
    uint32_t PdIndex;
    uint32_t PdLimit;
};

HmcRange HmcRangeOf(const brak_hmc_obj_info& obj, uint32_t start, uint32_t count) {
    const uint64_t first = obj.base + uint64_t{start} * obj.size;
    const uint64_t last = first + uint64_t{count} * obj.size - 1;
    return {static_cast<uint32_t>(first / BRAK_HMC_DIRECT_BP_SIZE),
            static_cast<uint32_t>(last / BRAK_HMC_DIRECT_BP_SIZE + 1),
            static_cast<uint32_t>(first / BRAK_HMC_PAGED_BP_SIZE),
            static_cast<uint32_t>(last / BRAK_HMC_PAGED_BP_SIZE + 1)};
}

uint32_t HmcMin(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t HmcMax(uint32_t a, uint32_t b) { return a > b ? a : b; }

// One row of a context's field table: where the field sits in the record and in the context.
struct HmcField {
    uint16_t Offset;  // in the record
    uint8_t Bytes;    // the record field's width
    uint8_t Width;    // bits
    uint16_t Lsb;
};

#define BRAK_HMC_TX_FIELD(name, width, lsb) \
    HmcField { offsetof(brak_hmc_obj_txq, name), sizeof(brak_hmc_obj_txq::name), width, lsb }
#define BRAK_HMC_RX_FIELD(name, width, lsb) \
    HmcField { offsetof(brak_hmc_obj_rxq, name), sizeof(brak_hmc_obj_rxq::name), width, lsb }

constexpr HmcField kHmcTxFields[] = {
    BRAK_HMC_TX_FIELD(head, 13, 0),           BRAK_HMC_TX_FIELD(new_context, 1, 30),
    BRAK_HMC_TX_FIELD(base, 57, 32),          BRAK_HMC_TX_FIELD(fc_ena, 1, 89),
    BRAK_HMC_TX_FIELD(timesync_ena, 1, 90),   BRAK_HMC_TX_FIELD(fd_ena, 1, 91),
    BRAK_HMC_TX_FIELD(alt_vlan_ena, 1, 92),   BRAK_HMC_TX_FIELD(field8, 13, 128),
    BRAK_HMC_TX_FIELD(field9, 8, 96),         BRAK_HMC_TX_FIELD(head_wb_ena, 1, 160),
    BRAK_HMC_TX_FIELD(qlen, 13, 161),         BRAK_HMC_TX_FIELD(field12, 1, 174),
    BRAK_HMC_TX_FIELD(field13, 1, 175),       BRAK_HMC_TX_FIELD(field14, 1, 176),
    BRAK_HMC_TX_FIELD(head_wb_addr, 64, 192), BRAK_HMC_TX_FIELD(field16, 32, 896),
    BRAK_HMC_TX_FIELD(rdylist, 10, 980),      BRAK_HMC_TX_FIELD(rdylist_act, 1, 990),
    BRAK_HMC_TX_FIELD(field19, 13, 13),       BRAK_HMC_TX_FIELD(field20, 1, 26),
    BRAK_HMC_TX_FIELD(field21, 1, 27),        BRAK_HMC_TX_FIELD(field22, 1, 28),
    BRAK_HMC_TX_FIELD(field23, 1, 29),        BRAK_HMC_TX_FIELD(field24, 7, 384),
    BRAK_HMC_TX_FIELD(field25, 2, 391),       BRAK_HMC_TX_FIELD(field26, 2, 393),
    BRAK_HMC_TX_FIELD(field27, 4, 395),       BRAK_HMC_TX_FIELD(field28, 16, 399),
    BRAK_HMC_TX_FIELD(field29, 16, 415),      BRAK_HMC_TX_FIELD(field30, 1, 453),
    BRAK_HMC_TX_FIELD(field31, 1, 454),       BRAK_HMC_TX_FIELD(field32, 2, 456),
    BRAK_HMC_TX_FIELD(field33, 1, 458),       BRAK_HMC_TX_FIELD(field34, 18, 478),
    BRAK_HMC_TX_FIELD(field35, 14, 498),      BRAK_HMC_TX_FIELD(field36, 1, 512),
    BRAK_HMC_TX_FIELD(field37, 1, 513),       BRAK_HMC_TX_FIELD(field38, 1, 514),
    BRAK_HMC_TX_FIELD(field39, 1, 515),       BRAK_HMC_TX_FIELD(field40, 1, 516),
    BRAK_HMC_TX_FIELD(field41, 1, 517),       BRAK_HMC_TX_FIELD(field42, 10, 518),
    BRAK_HMC_TX_FIELD(field43, 18, 528),      BRAK_HMC_TX_FIELD(field44, 3, 546),
    BRAK_HMC_TX_FIELD(field45, 3, 549),       BRAK_HMC_TX_FIELD(field46, 16, 552),
    BRAK_HMC_TX_FIELD(field47, 16, 568),      BRAK_HMC_TX_FIELD(field48, 8, 584),
    BRAK_HMC_TX_FIELD(field49, 22, 592),      BRAK_HMC_TX_FIELD(field50, 16, 614),
    BRAK_HMC_TX_FIELD(field51, 64, 640),      BRAK_HMC_TX_FIELD(field52, 64, 704),
    BRAK_HMC_TX_FIELD(field53, 64, 768),      BRAK_HMC_TX_FIELD(field54, 10, 832),
    BRAK_HMC_TX_FIELD(field55, 10, 842),      BRAK_HMC_TX_FIELD(field56, 10, 852),
    BRAK_HMC_TX_FIELD(field57, 52, 928),
};
static_assert(sizeof(kHmcTxFields) / sizeof(kHmcTxFields[0]) == 57);

constexpr HmcField kHmcRxFields[] = {
    BRAK_HMC_RX_FIELD(head, 13, 0),      BRAK_HMC_RX_FIELD(cpuid, 8, 13),     BRAK_HMC_RX_FIELD(base, 57, 32),
    BRAK_HMC_RX_FIELD(qlen, 13, 89),     BRAK_HMC_RX_FIELD(dbuff, 7, 102),    BRAK_HMC_RX_FIELD(hbuff, 5, 109),
    BRAK_HMC_RX_FIELD(dtype, 2, 114),    BRAK_HMC_RX_FIELD(dsize, 1, 116),    BRAK_HMC_RX_FIELD(crcstrip, 1, 117),
    BRAK_HMC_RX_FIELD(field10, 1, 118),  BRAK_HMC_RX_FIELD(field11, 1, 119),  BRAK_HMC_RX_FIELD(field12, 4, 120),
    BRAK_HMC_RX_FIELD(field13, 2, 124),  BRAK_HMC_RX_FIELD(field14, 1, 127),  BRAK_HMC_RX_FIELD(rxmax, 14, 174),
    BRAK_HMC_RX_FIELD(field16, 1, 193),  BRAK_HMC_RX_FIELD(field17, 1, 194),  BRAK_HMC_RX_FIELD(field18, 1, 195),
    BRAK_HMC_RX_FIELD(field19, 1, 196),  BRAK_HMC_RX_FIELD(field20, 3, 198),  BRAK_HMC_RX_FIELD(field21, 1, 201),
    BRAK_HMC_RX_FIELD(field22, 16, 132), BRAK_HMC_RX_FIELD(field23, 16, 148), BRAK_HMC_RX_FIELD(field24, 4, 128),
};
static_assert(sizeof(kHmcRxFields) / sizeof(kHmcRxFields[0]) == 24);

#undef BRAK_HMC_TX_FIELD
#undef BRAK_HMC_RX_FIELD

uint64_t HmcLoadField(const uint8_t* record, const HmcField& f) {
    uint64_t value = 0;
    std::memcpy(&value, record + f.Offset, f.Bytes);  // little-endian host
    return f.Width >= 64 ? value : value & ((uint64_t{1} << f.Width) - 1);
}

void HmcStoreField(uint8_t* record, const HmcField& f, uint64_t value) {
    std::memcpy(record + f.Offset, &value, f.Bytes);
}

void HmcPutBits(uint8_t* context, uint32_t lsb, uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t bit = lsb + i;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((value >> i) & 1) {
            context[bit / 8] |= mask;
        } else {
            context[bit / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}

uint64_t HmcGetBits(const uint8_t* context, uint32_t lsb, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t bit = lsb + i;
        if ((context[bit / 8] >> (bit % 8)) & 1) value |= uint64_t{1} << i;
    }
    return value;
}

// The context's bytes in the cache and how many of them the local copy holds.
int32_t HmcContext(brak_hw* hw, uint32_t type, uint16_t queue, uint8_t** address, uint32_t* bytes) {
    const int32_t status = brak_hmc_get_object_va(hw, address, type, queue);
    if (status != BRAK_SUCCESS) return status;
    const uint64_t size = hw->hmc.hmc_obj[type].size;
    *bytes = size < kHmcContextBytes ? static_cast<uint32_t>(size) : kHmcContextBytes;
    return BRAK_SUCCESS;
}

int32_t HmcClearContext(brak_hw* hw, uint32_t type, uint16_t queue) {
    uint8_t* address = nullptr;
    const int32_t status = brak_hmc_get_object_va(hw, &address, type, queue);
    if (status != BRAK_SUCCESS) return status;
    brak_memset(address, 0, hw->hmc.hmc_obj[type].size, BRAK_DMA_MEM);
    return BRAK_SUCCESS;
}

int32_t HmcSetContext(brak_hw* hw, uint32_t type, uint16_t queue, const uint8_t* record, const HmcField* fields,
                      size_t count) {
    uint8_t* address = nullptr;
    uint32_t bytes = 0;
    const int32_t status = HmcContext(hw, type, queue, &address, &bytes);
    if (status != BRAK_SUCCESS) return status;
    uint8_t context[kHmcContextBytes] = {};
    brak_memcpy(context, address, bytes, BRAK_DMA_TO_NONDMA);
    for (size_t i = 0; i < count; ++i) {
        const HmcField& f = fields[i];
        if (f.Lsb + f.Width > bytes * 8u) continue;  // an object smaller than the context
        HmcPutBits(context, f.Lsb, f.Width, HmcLoadField(record, f));
    }
    brak_memcpy(address, context, bytes, BRAK_NONDMA_TO_DMA);
    return BRAK_SUCCESS;
}

int32_t HmcGetContext(brak_hw* hw, uint32_t type, uint16_t queue, uint8_t* record, const HmcField* fields,
                      size_t count) {
    uint8_t* address = nullptr;
    uint32_t bytes = 0;
    const int32_t status = HmcContext(hw, type, queue, &address, &bytes);
    if (status != BRAK_SUCCESS) return status;
    uint8_t context[kHmcContextBytes] = {};
    brak_memcpy(context, address, bytes, BRAK_DMA_TO_NONDMA);
    for (size_t i = 0; i < count; ++i) {
        const HmcField& f = fields[i];
        HmcStoreField(record, f, f.Lsb + f.Width > bytes * 8u ? 0 : HmcGetBits(context, f.Lsb, f.Width));
    }
    return BRAK_SUCCESS;
}

}  // namespace

uint64_t brak_align_l2obj_base(uint64_t offset) {
    const uint64_t rest = offset % BRAK_HMC_L2OBJ_BASE_ALIGNMENT;
    return rest == 0 ? offset : offset + (BRAK_HMC_L2OBJ_BASE_ALIGNMENT - rest);
}

uint64_t brak_calculate_l2fpm_size(uint32_t txq_num, uint32_t rxq_num, uint32_t fcoe_cntx_num, uint32_t fcoe_filt_num) {
    uint64_t size = brak_align_l2obj_base(uint64_t{txq_num} * kHmcTxObjectBytes);
    size = brak_align_l2obj_base(size + uint64_t{rxq_num} * kHmcRxObjectBytes);
    size = brak_align_l2obj_base(size + uint64_t{fcoe_cntx_num} * kHmcFcoeObjectBytes);
    size = brak_align_l2obj_base(size + uint64_t{fcoe_filt_num} * kHmcFcoeObjectBytes);
    return size;
}

int32_t brak_init_lan_hmc(brak_hw* hw, uint32_t txq_num, uint32_t rxq_num, uint32_t fcoe_cntx_num,
                          uint32_t fcoe_filt_num) {
    brak_hmc_info& hmc = hw->hmc;
    hmc.signature = BRAK_HMC_INFO_SIGNATURE;
    hmc.hmc_fn_id = hw->pf_id;
    int32_t status = brak_allocate_virt_mem(hw, &hmc.hmc_obj_virt_mem, sizeof(brak_hmc_obj_info) * BRAK_HMC_LAN_MAX);
    if (status != BRAK_SUCCESS) return status;
    hmc.hmc_obj = static_cast<brak_hmc_obj_info*>(hmc.hmc_obj_virt_mem.va);
    brak_hmc_obj_info* obj = hmc.hmc_obj;
    brak_hmc_obj_info* full = &obj[BRAK_HMC_LAN_FULL];
    *full = brak_hmc_obj_info{};

    const uint32_t qmax = brak_rd32(hw, BRAK_GLHMC_LANQMAX);
    bool sized = HmcSizeObject(hw, &obj[BRAK_HMC_LAN_TX], full, qmax, txq_num, 0, brak_rd32(hw, BRAK_GLHMC_LANTXOBJSZ),
                               "Tx context");
    if (sized) {
        const brak_hmc_obj_info& tx = obj[BRAK_HMC_LAN_TX];
        sized = HmcSizeObject(hw, &obj[BRAK_HMC_LAN_RX], full, qmax, rxq_num,
                              brak_align_l2obj_base(tx.base + tx.cnt * tx.size), brak_rd32(hw, BRAK_GLHMC_LANRXOBJSZ),
                              "Rx context");
    }
    if (sized) {
        const brak_hmc_obj_info& rx = obj[BRAK_HMC_LAN_RX];
        sized = HmcSizeObject(hw, &obj[BRAK_HMC_FCOE_CTX], full, brak_rd32(hw, BRAK_GLHMC_FCOEMAX), fcoe_cntx_num,
                              brak_align_l2obj_base(rx.base + rx.cnt * rx.size), brak_rd32(hw, BRAK_GLHMC_FCOEDDPOBJSZ),
                              "FCoE context");
    }
    if (sized) {
        const brak_hmc_obj_info& fc = obj[BRAK_HMC_FCOE_CTX];
        sized = HmcSizeObject(hw, &obj[BRAK_HMC_FCOE_FILT], full, brak_rd32(hw, BRAK_GLHMC_FCOEFMAX), fcoe_filt_num,
                              brak_align_l2obj_base(fc.base + fc.cnt * fc.size), brak_rd32(hw, BRAK_GLHMC_FCOEFOBJSZ),
                              "FCoE filter");
    }
    if (!sized) {
        brak_free_virt_mem(hw, &hmc.hmc_obj_virt_mem);
        hmc.hmc_obj = nullptr;
        return BRAK_ERR_INVALID_HMC_OBJ_COUNT;
    }

    hmc.first_sd_index = 0;
    hmc.sd_ref_cnt = 0;
    const uint64_t total = brak_calculate_l2fpm_size(txq_num, rxq_num, fcoe_cntx_num, fcoe_filt_num);
    if (hmc.sd_entry == nullptr) {
        hmc.sd_cnt = static_cast<uint32_t>((static_cast<uint32_t>(total) + 0x1FFFFF) >> 21);
        status = brak_allocate_virt_mem(hw, &hmc.sd_table_virt_mem, sizeof(brak_hmc_sd_entry) * hmc.sd_cnt);
        if (status != BRAK_SUCCESS) {
            brak_free_virt_mem(hw, &hmc.hmc_obj_virt_mem);
            hmc.hmc_obj = nullptr;
            return status;
        }
        hmc.sd_entry = static_cast<brak_hmc_sd_entry*>(hmc.sd_table_virt_mem.va);
    }
    full->size = total;
    return BRAK_SUCCESS;
}

int32_t brak_configure_lan_hmc(brak_hw* hw, uint32_t model) {
    brak_hmc_info& hmc = hw->hmc;
    if (hmc.hmc_obj == nullptr) return BRAK_ERR_BAD_PTR;
    brak_hmc_create_obj_info info{};
    info.hmc_info = &hmc;
    info.rsrc_type = BRAK_HMC_LAN_FULL;
    info.start_idx = 0;
    info.count = 1;
    info.direct_mode_sz = hmc.hmc_obj[BRAK_HMC_LAN_FULL].size;
    int32_t status = BRAK_SUCCESS;
    switch (model) {
        case BRAK_HMC_MODEL_DIRECT_PREFERRED:
        case BRAK_HMC_MODEL_DIRECT_ONLY:
            info.entry_type = BRAK_SD_TYPE_DIRECT;
            status = brak_create_lan_hmc_object(hw, &info);
            if (status != BRAK_SUCCESS && model == BRAK_HMC_MODEL_DIRECT_PREFERRED) {
                info.entry_type = BRAK_SD_TYPE_PAGED;
                status = brak_create_lan_hmc_object(hw, &info);
            }
            break;
        case BRAK_HMC_MODEL_PAGED_ONLY:
            info.entry_type = BRAK_SD_TYPE_PAGED;
            status = brak_create_lan_hmc_object(hw, &info);
            break;
        default:
            brak_debug_print(hw, 0, "%s: brak_configure_lan_hmc: Unknown SD type: %d\n", __func__,
                             BRAK_ERR_INVALID_SD_TYPE);
            return BRAK_ERR_INVALID_SD_TYPE;
    }
    if (status != BRAK_SUCCESS) return status;
    for (uint32_t k = 0; k < 4; ++k) {
        const brak_hmc_obj_info& obj = hmc.hmc_obj[k + 1];
        const uint32_t slot = 4 * uint32_t{hmc.hmc_fn_id} + 512 * k;
        brak_wr32(hw, BRAK_GLHMC_LANBASE + slot, static_cast<uint32_t>(obj.base >> 9) & kHmcObjectBaseMask);
        brak_wr32(hw, BRAK_GLHMC_LANCNT + slot, obj.cnt);
    }
    return BRAK_SUCCESS;
}

int32_t brak_create_lan_hmc_object(brak_hw* hw, brak_hmc_create_obj_info* info) {
    if (info == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_create_lan_hmc_object: bad info ptr\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (info->hmc_info == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_create_lan_hmc_object: bad hmc_info ptr\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    brak_hmc_info* hmc = info->hmc_info;
    if (hmc->signature != BRAK_HMC_INFO_SIGNATURE) {
        brak_debug_print(hw, 0, "%s: brak_create_lan_hmc_object: bad signature\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (hmc->hmc_obj == nullptr || info->rsrc_type >= BRAK_HMC_LAN_MAX) return BRAK_ERR_BAD_PTR;
    const brak_hmc_obj_info& obj = hmc->hmc_obj[info->rsrc_type];
    int32_t status = BRAK_SUCCESS;
    if (info->start_idx >= obj.cnt) {
        status = BRAK_ERR_INVALID_HMC_OBJ_INDEX;
    } else if (uint64_t{info->start_idx} + info->count > obj.cnt) {
        status = BRAK_ERR_INVALID_HMC_OBJ_COUNT;
    }
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, 0, "%s: brak_create_lan_hmc_object: returns error %d\n", __func__, status);
        return status;
    }
    const HmcRange r = HmcRangeOf(obj, info->start_idx, info->count);
    if (r.SdIndex >= hmc->sd_cnt || r.SdLimit > hmc->sd_cnt) return BRAK_ERR_INVALID_SD_INDEX;
    const uint64_t direct_size = info->direct_mode_sz == 0 ? BRAK_HMC_DIRECT_BP_SIZE : info->direct_mode_sz;

    uint32_t j = r.SdIndex;
    for (; j < r.SdLimit; ++j) {
        status = brak_add_sd_table_entry(hw, hmc, j, info->entry_type, direct_size);
        if (status != BRAK_SUCCESS) break;
        brak_hmc_sd_entry& sd = hmc->sd_entry[j];
        status = BRAK_SUCCESS;
        if (sd.entry_type == BRAK_SD_TYPE_PAGED) {
            const uint32_t first = HmcMax(r.PdIndex, j * BRAK_HMC_PD_CNT_IN_SD);
            const uint32_t limit = HmcMin(r.PdLimit, (j + 1) * BRAK_HMC_PD_CNT_IN_SD);
            for (uint32_t i = first; i < limit; ++i) {
                status = brak_add_pd_table_entry(hw, hmc, i, nullptr);
                if (status != BRAK_SUCCESS) {
                    for (uint32_t k = i; k > first; --k) brak_remove_pd_bp(hw, hmc, k - 1);
                    break;
                }
            }
        }
        if (!sd.valid) {
            sd.valid = 1;
            switch (sd.entry_type) {
                case BRAK_SD_TYPE_PAGED:
                    HmcSetSd(hw, sd.pd_table.pd_page_addr.pa, j, BRAK_SD_TYPE_PAGED, true);
                    break;
                case BRAK_SD_TYPE_DIRECT:
                    HmcSetSd(hw, sd.bp.addr.pa, j, BRAK_SD_TYPE_DIRECT, true);
                    break;
                default:
                    return BRAK_ERR_INVALID_SD_TYPE;
            }
        }
    }
    if (j >= r.SdLimit) return status;  // the last segment's status

    // A segment entry failed: remove what the segments before it added.
    for (uint32_t k = j; k > r.SdIndex; --k) {
        const uint32_t sd_idx = k - 1;
        brak_hmc_sd_entry& sd = hmc->sd_entry[sd_idx];
        switch (sd.entry_type) {
            case BRAK_SD_TYPE_PAGED: {
                const uint32_t first = HmcMax(r.PdIndex, sd_idx * BRAK_HMC_PD_CNT_IN_SD);
                const uint32_t limit = HmcMin(r.PdLimit, (sd_idx + 1) * BRAK_HMC_PD_CNT_IN_SD);
                for (uint32_t i = first; i < limit; ++i) brak_remove_pd_bp(hw, hmc, i);
                brak_remove_pd_page(hw, hmc, sd_idx);
                break;
            }
            case BRAK_SD_TYPE_DIRECT:
                brak_remove_sd_bp(hw, hmc, sd_idx);
                break;
            default:
                status = BRAK_ERR_INVALID_SD_TYPE;
                break;
        }
    }
    return status;
}

int32_t brak_add_sd_table_entry(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t sd_index, uint32_t type,
                                uint64_t direct_mode_sz) {
    if (hmc_info->sd_entry == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_add_sd_table_entry: bad sd_entry\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (sd_index >= hmc_info->sd_cnt) {
        brak_debug_print(hw, 0, "%s: brak_add_sd_table_entry: bad sd_index\n", __func__);
        return BRAK_ERR_INVALID_SD_INDEX;
    }
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[sd_index];
    if (!sd.valid) {
        const bool paged = type == BRAK_SD_TYPE_PAGED;
        const uint64_t size = paged ? BRAK_HMC_PAGED_BP_SIZE : direct_mode_sz;
        brak_dma_block page{};
        int32_t status = brak_allocate_dma_mem(hw, &page, BRAK_DMA_MEM, size, BRAK_HMC_PAGED_BP_SIZE);
        if (status != BRAK_SUCCESS) return status;
        if (paged) {
            brak_mem_block entries{};
            status = brak_allocate_virt_mem(hw, &entries, sizeof(brak_hmc_pd_entry) * BRAK_HMC_PD_CNT_IN_SD);
            if (status != BRAK_SUCCESS) {
                brak_free_dma_mem(hw, &page);
                return status;
            }
            sd.pd_table.pd_entry_virt_mem = entries;
            sd.pd_table.pd_entry = static_cast<brak_hmc_pd_entry*>(entries.va);
            sd.pd_table.pd_page_addr = page;
        } else {
            sd.bp.addr = page;
            sd.bp.sd_pd_index = sd_index;
        }
        sd.entry_type = type;
        ++hmc_info->sd_ref_cnt;
    }
    if (sd.entry_type == BRAK_SD_TYPE_DIRECT) ++sd.bp.ref_cnt;
    return BRAK_SUCCESS;
}

int32_t brak_add_pd_table_entry(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t pd_index, brak_dma_block* rsrc_pg) {
    const uint32_t sd_idx = pd_index / BRAK_HMC_PD_CNT_IN_SD;
    if (sd_idx >= hmc_info->sd_cnt) {
        brak_debug_print(hw, 0, "%s: brak_add_pd_table_entry: bad pd_index\n", __func__);
        return BRAK_ERR_INVALID_PAGE_DESC_INDEX;
    }
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[sd_idx];
    if (sd.entry_type != BRAK_SD_TYPE_PAGED) return BRAK_SUCCESS;
    brak_hmc_pd_table& table = sd.pd_table;
    if (table.pd_entry == nullptr) return BRAK_ERR_BAD_PTR;  // every page of the segment was removed
    brak_hmc_pd_entry& pd = table.pd_entry[pd_index % BRAK_HMC_PD_CNT_IN_SD];
    if (!pd.valid) {
        brak_dma_block page{};
        if (rsrc_pg != nullptr) {
            page = *rsrc_pg;
            pd.rsrc_pg = 1;
        } else {
            const int32_t status =
                brak_allocate_dma_mem(hw, &page, BRAK_DMA_MEM, BRAK_HMC_PAGED_BP_SIZE, BRAK_HMC_PAGED_BP_SIZE);
            if (status != BRAK_SUCCESS) return status;
            pd.rsrc_pg = 0;
        }
        pd.bp.addr = page;
        pd.bp.entry_type = BRAK_SD_TYPE_PAGED;
        pd.bp.sd_pd_index = pd_index;
        const uint64_t descriptor = page.pa | 1;
        auto* slot = static_cast<uint8_t*>(table.pd_page_addr.va) + 8 * (pd_index % BRAK_HMC_PD_CNT_IN_SD);
        brak_memcpy(slot, &descriptor, sizeof(descriptor), BRAK_NONDMA_TO_DMA);
        pd.sd_index = sd_idx;
        pd.valid = 1;
        ++table.ref_cnt;
    }
    ++pd.bp.ref_cnt;
    return BRAK_SUCCESS;
}

int32_t brak_remove_pd_bp(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx) {
    const uint32_t sd_idx = idx / BRAK_HMC_PD_CNT_IN_SD;
    if (sd_idx >= hmc_info->sd_cnt) {
        brak_debug_print(hw, 0, "%s: brak_remove_pd_bp: bad idx\n", __func__);
        return BRAK_ERR_INVALID_PAGE_DESC_INDEX;
    }
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[sd_idx];
    if (sd.entry_type != BRAK_SD_TYPE_PAGED) {
        brak_debug_print(hw, 0, "%s: brak_remove_pd_bp: wrong sd_entry type\n", __func__);
        return BRAK_ERR_INVALID_SD_TYPE;
    }
    brak_hmc_pd_table& table = sd.pd_table;
    if (table.pd_entry == nullptr) return BRAK_ERR_BAD_PTR;
    const uint32_t rel = idx % BRAK_HMC_PD_CNT_IN_SD;
    brak_hmc_pd_entry& pd = table.pd_entry[rel];
    if (pd.bp.ref_cnt-- != 1) return BRAK_SUCCESS;
    pd.valid = 0;
    --table.ref_cnt;
    auto* slot = static_cast<uint8_t*>(table.pd_page_addr.va) + 8 * rel;
    brak_memset(slot, 0, 8, BRAK_DMA_MEM);
    HmcInvalidatePd(hw, sd_idx, idx);
    if (!pd.rsrc_pg) {
        const int32_t status = brak_free_dma_mem(hw, &pd.bp.addr);
        if (status != BRAK_SUCCESS) return status;
    }
    if (table.ref_cnt == 0) {
        brak_free_virt_mem(hw, &table.pd_entry_virt_mem);
        table.pd_entry = nullptr;
    }
    return BRAK_SUCCESS;
}

int32_t brak_prep_remove_sd_bp(brak_hmc_info* hmc_info, uint32_t idx) {
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[idx];
    if (sd.bp.ref_cnt-- != 1) return BRAK_ERR_NOT_READY;
    --hmc_info->sd_ref_cnt;
    sd.valid = 0;
    return BRAK_SUCCESS;
}

int32_t brak_remove_sd_bp_new(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx, bool is_pf) {
    if (!is_pf) return BRAK_NOT_SUPPORTED;
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[idx];
    HmcSetSd(hw, 0, idx, BRAK_SD_TYPE_DIRECT, false);
    return brak_free_dma_mem(hw, &sd.bp.addr);
}

int32_t brak_remove_sd_bp(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx) {
    if (brak_prep_remove_sd_bp(hmc_info, idx) != BRAK_SUCCESS) return BRAK_SUCCESS;
    return brak_remove_sd_bp_new(hw, hmc_info, idx, true);
}

int32_t brak_prep_remove_pd_page(brak_hmc_info* hmc_info, uint32_t idx) {
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[idx];
    if (sd.pd_table.ref_cnt != 0) return BRAK_ERR_NOT_READY;
    sd.valid = 0;
    --hmc_info->sd_ref_cnt;
    return BRAK_SUCCESS;
}

int32_t brak_remove_pd_page_new(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx, bool is_pf) {
    if (!is_pf) return BRAK_NOT_SUPPORTED;
    brak_hmc_sd_entry& sd = hmc_info->sd_entry[idx];
    HmcSetSd(hw, 0, idx, BRAK_SD_TYPE_PAGED, false);
    return brak_free_dma_mem(hw, &sd.pd_table.pd_page_addr);
}

int32_t brak_remove_pd_page(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx) {
    if (brak_prep_remove_pd_page(hmc_info, idx) != BRAK_SUCCESS) return BRAK_SUCCESS;
    return brak_remove_pd_page_new(hw, hmc_info, idx, true);
}

int32_t brak_delete_lan_hmc_object(brak_hw* hw, brak_hmc_create_obj_info* info) {
    if (info == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_delete_hmc_object: bad info ptr\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    brak_hmc_info* hmc = info->hmc_info;
    if (hmc == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_delete_hmc_object: bad info->hmc_info ptr\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (hmc->signature != BRAK_HMC_INFO_SIGNATURE) {
        brak_debug_print(hw, 0, "%s: brak_delete_hmc_object: bad hmc_info->signature\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (hmc->sd_entry == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_delete_hmc_object: bad sd_entry\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (hmc->hmc_obj == nullptr || info->rsrc_type >= BRAK_HMC_LAN_MAX) {
        brak_debug_print(hw, 0, "%s: brak_delete_hmc_object: bad hmc_info->hmc_obj\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    const brak_hmc_obj_info& obj = hmc->hmc_obj[info->rsrc_type];
    int32_t status = BRAK_SUCCESS;
    if (info->start_idx >= obj.cnt) {
        status = BRAK_ERR_INVALID_HMC_OBJ_INDEX;
    } else if (uint64_t{info->start_idx} + info->count > obj.cnt) {
        status = BRAK_ERR_INVALID_HMC_OBJ_COUNT;
    }
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, 0, "%s: brak_delete_hmc_object: returns error %d\n", __func__, status);
        return status;
    }
    const HmcRange r = HmcRangeOf(obj, info->start_idx, info->count);
    for (uint32_t j = r.PdIndex; j < r.PdLimit; ++j) {
        const uint32_t sd_idx = j / BRAK_HMC_PD_CNT_IN_SD;
        if (sd_idx >= hmc->sd_cnt) break;
        brak_hmc_sd_entry& sd = hmc->sd_entry[sd_idx];
        if (sd.entry_type != BRAK_SD_TYPE_PAGED || sd.pd_table.pd_entry == nullptr) continue;
        if (!sd.pd_table.pd_entry[j % BRAK_HMC_PD_CNT_IN_SD].valid) continue;
        status = brak_remove_pd_bp(hw, hmc, j);
        if (status != BRAK_SUCCESS) return status;
    }
    if (r.SdIndex >= hmc->sd_cnt || r.SdLimit > hmc->sd_cnt) return BRAK_ERR_INVALID_SD_INDEX;
    for (uint32_t i = r.SdIndex; i < r.SdLimit; ++i) {
        brak_hmc_sd_entry& sd = hmc->sd_entry[i];
        if (!sd.valid) continue;
        if (sd.entry_type == BRAK_SD_TYPE_PAGED) {
            if (brak_prep_remove_pd_page(hmc, i) == BRAK_SUCCESS) {
                status = brak_remove_pd_page_new(hw, hmc, i, true);
                if (status != BRAK_SUCCESS) return status;
            }
        } else if (sd.entry_type == BRAK_SD_TYPE_DIRECT) {
            if (brak_prep_remove_sd_bp(hmc, i) == BRAK_SUCCESS) {
                status = brak_remove_sd_bp_new(hw, hmc, i, true);
                if (status != BRAK_SUCCESS) return status;
            }
        }
    }
    return BRAK_SUCCESS;
}

int32_t brak_shutdown_lan_hmc(brak_hw* hw) {
    brak_hmc_info& hmc = hw->hmc;
    brak_hmc_create_obj_info info{};
    info.hmc_info = &hmc;
    info.rsrc_type = BRAK_HMC_LAN_FULL;
    info.start_idx = 0;
    info.count = 1;
    const int32_t status = brak_delete_lan_hmc_object(hw, &info);
    brak_free_virt_mem(hw, &hmc.sd_table_virt_mem);
    hmc.sd_cnt = 0;
    hmc.sd_entry = nullptr;
    brak_free_virt_mem(hw, &hmc.hmc_obj_virt_mem);
    hmc.hmc_obj = nullptr;
    return status;
}

int32_t brak_hmc_get_object_va(brak_hw* hw, uint8_t** object_base, uint32_t rsrc_type, uint32_t obj_idx) {
    brak_hmc_info& hmc = hw->hmc;
    if (hmc.hmc_obj == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_hmc_get_object_va: bad hmc_info->hmc_obj ptr\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (object_base == nullptr) {
        brak_debug_print(hw, 0, "%s: brak_hmc_get_object_va: bad object_base ptr\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (hmc.signature != BRAK_HMC_INFO_SIGNATURE) {
        brak_debug_print(hw, 0, "%s: brak_hmc_get_object_va: bad hmc_info->signature\n", __func__);
        return BRAK_ERR_BAD_PTR;
    }
    if (rsrc_type >= BRAK_HMC_LAN_MAX) return BRAK_ERR_BAD_PTR;
    const brak_hmc_obj_info& obj = hmc.hmc_obj[rsrc_type];
    if (obj_idx >= obj.cnt) {
        brak_debug_print(hw, 0, "%s: brak_hmc_get_object_va: returns error %d\n", __func__,
                         BRAK_ERR_INVALID_HMC_OBJ_INDEX);
        return BRAK_ERR_INVALID_HMC_OBJ_INDEX;
    }
    const uint64_t offset = obj.base + uint64_t{obj_idx} * obj.size;
    const uint64_t sd_idx = offset / BRAK_HMC_DIRECT_BP_SIZE;
    // A cache that is sized but not (or no longer) backed has no address for the object.
    if (hmc.sd_entry == nullptr || sd_idx >= hmc.sd_cnt || !hmc.sd_entry[sd_idx].valid) return BRAK_ERR_BAD_PTR;
    const brak_hmc_sd_entry& sd = hmc.sd_entry[sd_idx];
    if (sd.entry_type == BRAK_SD_TYPE_PAGED) {
        const uint32_t rel = static_cast<uint32_t>(offset / BRAK_HMC_PAGED_BP_SIZE) % BRAK_HMC_PD_CNT_IN_SD;
        const brak_hmc_pd_entry* pd = sd.pd_table.pd_entry != nullptr ? &sd.pd_table.pd_entry[rel] : nullptr;
        if (pd == nullptr || !pd->valid) return BRAK_ERR_BAD_PTR;
        *object_base = static_cast<uint8_t*>(pd->bp.addr.va) + (offset % BRAK_HMC_PAGED_BP_SIZE);
    } else {
        *object_base = static_cast<uint8_t*>(sd.bp.addr.va) + (offset % BRAK_HMC_DIRECT_BP_SIZE);
    }
    return BRAK_SUCCESS;
}

int32_t brak_clear_lan_tx_queue_context(brak_hw* hw, uint16_t queue) {
    return HmcClearContext(hw, BRAK_HMC_LAN_TX, queue);
}

int32_t brak_set_lan_tx_queue_context(brak_hw* hw, uint16_t queue, const brak_hmc_obj_txq* s) {
    if (s == nullptr) return BRAK_ERR_BAD_PTR;
    return HmcSetContext(hw, BRAK_HMC_LAN_TX, queue, reinterpret_cast<const uint8_t*>(s), kHmcTxFields,
                         sizeof(kHmcTxFields) / sizeof(kHmcTxFields[0]));
}

int32_t brak_get_lan_tx_queue_context(brak_hw* hw, uint16_t queue, brak_hmc_obj_txq* s) {
    if (s == nullptr) return BRAK_ERR_BAD_PTR;
    return HmcGetContext(hw, BRAK_HMC_LAN_TX, queue, reinterpret_cast<uint8_t*>(s), kHmcTxFields,
                         sizeof(kHmcTxFields) / sizeof(kHmcTxFields[0]));
}

int32_t brak_clear_lan_rx_queue_context(brak_hw* hw, uint16_t queue) {
    return HmcClearContext(hw, BRAK_HMC_LAN_RX, queue);
}

int32_t brak_set_lan_rx_queue_context(brak_hw* hw, uint16_t queue, const brak_hmc_obj_rxq* s) {
    if (s == nullptr) return BRAK_ERR_BAD_PTR;
    return HmcSetContext(hw, BRAK_HMC_LAN_RX, queue, reinterpret_cast<const uint8_t*>(s), kHmcRxFields,
                         sizeof(kHmcRxFields) / sizeof(kHmcRxFields[0]));
}

int32_t brak_get_lan_rx_queue_context(brak_hw* hw, uint16_t queue, brak_hmc_obj_rxq* s) {
    if (s == nullptr) return BRAK_ERR_BAD_PTR;
    return HmcGetContext(hw, BRAK_HMC_LAN_RX, queue, reinterpret_cast<uint8_t*>(s), kHmcRxFields,
                         sizeof(kHmcRxFields) / sizeof(kHmcRxFields[0]));
}
