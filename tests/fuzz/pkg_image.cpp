// The 100G package parser on damaged images: verification, the segment, signing-segment and
// buffer-table lookups, the walk over sections and entries (labels, switch field vectors, boost
// TCAM entries), the package information of the image, the switch field-vector queries, and the
// pipeline tables and tunnel hints filled from it. Nothing may be read outside the image (each image
// lies in an allocation of exactly its size), and every section and entry handed out lies inside it.
//
// Input: the bytes are used twice. As a whole image, as they stand. And as the first buffer of a
// framed image (a sound header and one device segment of two buffers: the input, zero padded to
// 4,096 bytes, then the input's second half at the start of the second buffer), so that buffer
// headers, section tables, sections and entries are all the input's.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../../adapters/module7/halv_flex_pipe.h"
#include "../../adapters/module7/halv_flexpak.h"
#include "../../adapters/module7/halv_switch.h"
#include "fuzz/fuzz.h"

int FuzzTarget_pkg_image(const uint8_t* data, size_t size);

namespace {

constexpr size_t kPkgFuzzMaxInput = 4096;
constexpr uint32_t kPkgFuzzTypes[] = {1, 12, 13, 14, 15, 16, 22, 26, 36, 46, 56, 58, 66, 86, 0x80000018};

struct PkgFuzzImage {
    std::unique_ptr<uint8_t[]> Bytes;
    uint32_t Size = 0;
    bool Inside(const void* p, uint64_t length) const {
        const auto* at = static_cast<const uint8_t*>(p);
        return at >= Bytes.get() && at + length <= Bytes.get() + Size;
    }
};

PkgFuzzImage PkgFuzzCopy(const std::vector<uint8_t>& bytes) {
    PkgFuzzImage image;
    image.Size = static_cast<uint32_t>(bytes.size());
    image.Bytes.reset(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), image.Bytes.get());
    return image;
}

std::vector<uint8_t> PkgFuzzFramed(const uint8_t* data, size_t size) {
    constexpr uint32_t kSegAt = 12, kBuffers = 2;
    constexpr uint32_t kSegSize = 56 + kBuffers * 4096;
    std::vector<uint8_t> image(kSegAt + kSegSize, 0);
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    image[0] = 1;  // format 1.0.0.0
    put32(4, 1);
    put32(8, kSegAt);
    put32(kSegAt, HALV_SEG_TYPE_DEVICE);
    image[kSegAt + 4] = 1;
    image[kSegAt + 5] = 3;
    put32(kSegAt + 8, kSegSize);
    put32(kSegAt + 52, kBuffers);
    std::copy(data, data + std::min<size_t>(size, 4096), image.begin() + kSegAt + 56);
    const size_t half = size / 2;
    std::copy(data + half, data + size, image.begin() + kSegAt + 56 + 4096);
    return image;
}

// Walks everything of a device segment; every section and entry must lie inside the image.
void PkgFuzzWalk(halv_hw* hw, PkgFuzzImage& image, halv_seg* seg) {
    for (uint32_t type : kPkgFuzzTypes) {
        halv_pkg_enum state{};
        for (void* s = halv_pkg_enum_section(seg, &state, type); s != nullptr;
             s = halv_pkg_enum_section(nullptr, &state, type))
            FUZZ_CHECK(image.Inside(s, state.sect_size) && state.sect_size >= 1);
    }
    const struct {
        uint32_t Type;
        halv_pkg_enum_handler Handler;
        uint32_t Entry;
    } walks[] = {{0x80000018, halv_label_enum_handler, sizeof(halv_label)},
                 {16, halv_sw_fv_handler, sizeof(halv_fv)},
                 {56, halv_boost_tcam_handler, sizeof(halv_boost_tcam_entry)}};
    for (const auto& w : walks) {
        halv_pkg_enum state{};
        uint32_t offset = 0;
        for (void* e = halv_pkg_enum_entry(seg, &state, w.Type, &offset, w.Handler); e != nullptr;
             e = halv_pkg_enum_entry(nullptr, &state, w.Type, &offset, nullptr)) {
            FUZZ_CHECK(image.Inside(e, w.Entry));
            FUZZ_CHECK(static_cast<uint8_t*>(e) + w.Entry <= static_cast<uint8_t*>(state.sect) + state.sect_size);
        }
    }
    uint16_t value = 0;
    halv_find_label_value(seg, "TNL_VXLAN_PF0", 0x80000018, &value);
    halv_boost_tcam_entry* boost = nullptr;
    if (halv_find_boost_entry(seg, value, &boost) == HALV_SUCCESS) FUZZ_CHECK(image.Inside(boost, sizeof(*boost)));

    hw->seg = seg;
    halv_get_prof_index_max(hw);
    halv_init_prof_result_bitmap(hw);
    uint64_t bm[HALV_SW_PROF_BM_WORDS] = {};
    halv_get_sw_fv_bitmap(hw, 0xFF, bm);
    halv_prot_lkup_ext lkups{};
    lkups.n_val_words = 1;
    lkups.fv_words[0] = {1, 0, 0};
    halv_list_entry list;
    halv_list_init_head(&list);
    if (halv_get_sw_fv_list(hw, &lkups, bm, &list) == HALV_SUCCESS) {
        while (!halv_list_empty(&list)) {
            halv_list_entry* link = list.next;
            FUZZ_CHECK(image.Inside(reinterpret_cast<halv_sw_fv_list_entry*>(link)->fv_ptr, sizeof(halv_fv)));
            halv_list_del(link);
            halv_free(hw, link);
        }
    }
    if (halv_init_hw_tbls(hw) == HALV_SUCCESS) {
        halv_fill_blk_tbls(hw);
        halv_free_hw_tbls(hw);
    }
    halv_init_pkg_hints(hw, seg);
    for (uint32_t i = 0; i < hw->tnl.count && i < HALV_TUNNEL_MAX_ENTRIES; ++i)
        if (hw->tnl.tbl[i].boost_entry != nullptr)
            FUZZ_CHECK(image.Inside(hw->tnl.tbl[i].boost_entry, sizeof(halv_boost_tcam_entry)));
    hw->tnl = halv_tnl_table{};
    hw->seg = nullptr;
}

void PkgFuzzImageRun(halv_hw* hw, PkgFuzzImage& image) {
    halv_pkg_hdr* hdr = reinterpret_cast<halv_pkg_hdr*>(image.Bytes.get());
    if (halv_verify_pkg(hdr, image.Size) != HALV_SUCCESS) return;
    for (uint32_t mac_type : {0u, 3u, 5u}) {
        hw->mac_type = mac_type;
        halv_init_pkg_info(hw, hdr);
        halv_has_signing_seg(hw, hdr);
        halv_match_signing_seg(hdr, hw->pkg_seg_id, hw->pkg_sign_type);
    }
    for (uint32_t i = 0; i < hdr->seg_count; ++i) {
        halv_generic_seg_hdr* seg = halv_get_pkg_seg_by_idx(hdr, i);
        FUZZ_CHECK(image.Inside(seg, sizeof(*seg)) && image.Inside(seg, seg->seg_size));
        if (seg->seg_type == HALV_SEG_TYPE_SIGNING) {
            auto* sign = reinterpret_cast<halv_sign_seg*>(seg);
            halv_buf_table* table = halv_sign_seg_buf_table(sign);
            const uint32_t count = halv_seg_buf_count(seg, table);
            if (table != nullptr) FUZZ_CHECK(image.Inside(table, 4 + uint64_t{count} * HALV_PKG_BUF_SIZE));
            continue;
        }
        auto* device = reinterpret_cast<halv_seg*>(seg);
        halv_buf_table* table = halv_find_buf_table(device);
        const uint32_t count = halv_seg_buf_count(seg, table);
        if (table != nullptr) FUZZ_CHECK(image.Inside(table, 4 + uint64_t{count} * HALV_PKG_BUF_SIZE));
        PkgFuzzWalk(hw, image, device);
    }
}

}  // namespace

int FuzzTarget_pkg_image(const uint8_t* data, size_t size) {
    if (size > kPkgFuzzMaxInput) return 0;
    auto hw = std::make_unique<halv_hw>();
    auto sw = std::make_unique<halv_switch_info>();
    hw->switch_info = sw.get();
    PkgFuzzImage whole = PkgFuzzCopy(std::vector<uint8_t>(data, data + size));
    PkgFuzzImageRun(hw.get(), whole);
    PkgFuzzImage framed = PkgFuzzCopy(PkgFuzzFramed(data, size));
    PkgFuzzImageRun(hw.get(), framed);
    return 0;
}

TARN_FUZZ_TARGET(pkg_image)
