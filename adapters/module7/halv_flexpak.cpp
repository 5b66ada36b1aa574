// 100G shared code: the package image format, its verification and the lookups of segments, signing
// segments, buffer tables and buffers; the release of the kept package copy.
#include "halv_flexpak.h"

#include <cstddef>

#include "halv_osdep.h"

namespace {

// Checks a package image and then finds its parts from the offsets, sizes and counts it carries.
// halv_verify_pkg must succeed first, because the segment lookups follow the offset list without
// testing where an offset leads. Below that each level has its own bound: buffer tables by the
// segment size, buffers by the room left in the segment, sections by the buffer header.
// halv_buf_table_buf and halv_buf_section_entry only compute addresses, so their callers must have
// bounded the index. The pointers returned lead into the image itself and last no longer than it
// does.
constexpr uint32_t kPkgSegHdrSize = sizeof(halv_generic_seg_hdr);

uint8_t* PkgBytes(void* p) { return static_cast<uint8_t*>(p); }

// Assembled from bytes, so p may be unaligned: 2C 00 01 00 gives 0x0001002C. Widening before the
// shift keeps the top byte out of a sign bit.
uint32_t PkgLoad32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void PkgLogFormatVersion(halv_hw* hw, const halv_pkg_hdr* pkg_hdr) {
    halv_debug(hw, 0x10000, "Package format version: %d.%d.%d.%d\n", pkg_hdr->pkg_format_ver.major,
               pkg_hdr->pkg_format_ver.minor, pkg_hdr->pkg_format_ver.update, pkg_hdr->pkg_format_ver.draft);
}

}  // namespace

int32_t halv_verify_pkg(const halv_pkg_hdr* pkg, uint32_t len) {
    // The least that can be read is the 8-byte header and one 4-byte offset.
    if (pkg == nullptr || len < sizeof(halv_pkg_hdr) + 4) return HALV_PKG_INVALID;
    const halv_pkg_ver& ver = pkg->pkg_format_ver;
    if (ver.major != 1 || ver.minor != 0 || ver.update != 0 || ver.draft != 0) return HALV_PKG_INVALID;
    // With three segments the header and offset list take 8 + 12 = 20 bytes. The test below adds
    // in 64 bits, so a huge count cannot wrap to a small sum.
    const uint32_t seg_count = pkg->seg_count;
    if (seg_count < 1) return HALV_PKG_INVALID;
    // The header with its whole offset list must fit.
    if (uint64_t{sizeof(halv_pkg_hdr)} + 4 + 4 * (uint64_t{seg_count} - 1) > len) return HALV_PKG_INVALID;
    const uint8_t* offsets = reinterpret_cast<const uint8_t*>(pkg) + sizeof(halv_pkg_hdr);
    for (uint32_t i = 0; i < seg_count; ++i) {
        const uint64_t off = PkgLoad32(offsets + 4 * i);
        // The 44-byte header must lie inside the image before seg_size may be read from it.
        if (off + kPkgSegHdrSize > len) return HALV_PKG_INVALID;
        const auto* seg = reinterpret_cast<const halv_generic_seg_hdr*>(reinterpret_cast<const uint8_t*>(pkg) + off);
        // This bounds only the segment's end. Readers of fields past the generic header compare
        // seg_size with their own structure first.
        if (off + uint64_t{seg->seg_size} > len) return HALV_PKG_INVALID;
    }
    return HALV_SUCCESS;
}

halv_generic_seg_hdr* halv_get_pkg_seg_by_idx(halv_pkg_hdr* pkg_hdr, uint32_t idx) {
    if (pkg_hdr == nullptr || idx >= pkg_hdr->seg_count) return nullptr;
    // Offsets follow the header directly: index 2 is read at byte 8 + 8 = 16.
    const uint32_t off = PkgLoad32(PkgBytes(pkg_hdr) + sizeof(halv_pkg_hdr) + 4 * uint64_t{idx});
    return reinterpret_cast<halv_generic_seg_hdr*>(PkgBytes(pkg_hdr) + off);
}

halv_generic_seg_hdr* halv_find_seg_in_pkg(halv_hw* hw, uint32_t seg_type, halv_pkg_hdr* pkg_hdr) {
    if (pkg_hdr == nullptr) return nullptr;
    PkgLogFormatVersion(hw, pkg_hdr);
    for (uint32_t i = 0; i < pkg_hdr->seg_count; ++i) {
        halv_generic_seg_hdr* seg = halv_get_pkg_seg_by_idx(pkg_hdr, i);
        if (seg->seg_type == seg_type) return seg;
    }
    return nullptr;
}

bool halv_is_signing_seg_at_idx(halv_pkg_hdr* pkg_hdr, uint32_t idx) {
    const halv_generic_seg_hdr* seg = halv_get_pkg_seg_by_idx(pkg_hdr, idx);
    return seg != nullptr && seg->seg_type == HALV_SEG_TYPE_SIGNING;
}

bool halv_is_signing_seg_type_at_idx(halv_pkg_hdr* pkg_hdr, uint32_t idx, uint32_t seg_id, uint32_t sign_type) {
    // Also rejects an index past the list, so the lookup in the next step cannot return null.
    if (!halv_is_signing_seg_at_idx(pkg_hdr, idx)) return false;
    const auto* seg = reinterpret_cast<const halv_sign_seg*>(halv_get_pkg_seg_by_idx(pkg_hdr, idx));
    // The fields past the generic header count only when the segment holds them.
    if (seg->hdr.seg_size < sizeof(halv_sign_seg)) return false;
    return seg->seg_id == seg_id && seg->sign_type == sign_type;
}

bool halv_match_signing_seg(halv_pkg_hdr* pkg_hdr, uint32_t seg_id, uint32_t sign_type) {
    if (pkg_hdr == nullptr) return false;
    for (uint32_t i = 0; i < pkg_hdr->seg_count; ++i)
        if (halv_is_signing_seg_type_at_idx(pkg_hdr, i, seg_id, sign_type)) return true;
    return false;
}

bool halv_has_signing_seg(halv_hw* hw, halv_pkg_hdr* pkg_hdr) {
    if (pkg_hdr == nullptr) return false;
    PkgLogFormatVersion(hw, pkg_hdr);
    for (uint32_t i = 0; i < pkg_hdr->seg_count; ++i)
        if (halv_is_signing_seg_at_idx(pkg_hdr, i)) return true;
    return false;
}

uint32_t halv_mac_type_to_seg_type(uint32_t mac_type) {
    return mac_type == 3 ? HALV_SEG_TYPE_DEVICE_MT3 : HALV_SEG_TYPE_DEVICE;
}

// MAC type 5 has its own sign type although it shares segment type 0x10 with others, so a signing
// segment has to be matched on both values.
uint32_t halv_mac_type_to_sign_type(uint32_t mac_type) {
    if (mac_type == 3) return 3;
    if (mac_type == 5) return 2;
    return 1;
}

halv_buf_table* halv_find_buf_table(halv_seg* seg) {
    if (seg == nullptr) return nullptr;
    const uint64_t size = seg->hdr.seg_size;
    if (size < sizeof(halv_seg)) return nullptr;
    const uint64_t nvm_at = sizeof(halv_seg) + 8 * uint64_t{seg->device_table_count};
    if (nvm_at + 4 > size) return nullptr;
    // With 2 device and 3 NVM entries, the NVM count is at 48 + 16 = 64 and the buffer table at 64
    // + 4 + 12 = 80.
    const uint64_t table_at = nvm_at + 4 + 4 * uint64_t{PkgLoad32(PkgBytes(seg) + nvm_at)};
    if (table_at + sizeof(halv_buf_table) > size) return nullptr;
    return reinterpret_cast<halv_buf_table*>(PkgBytes(seg) + table_at);
}

uint32_t halv_seg_buf_count(halv_generic_seg_hdr* seg, halv_buf_table* table) {
    if (seg == nullptr || table == nullptr) return 0;
    // Where the first buffer starts within the segment. For 84 in a segment of 8,400 bytes, 8,316
    // are left, so two buffers fit even if the table claims five.
    const uint64_t first = static_cast<uint64_t>(PkgBytes(table) - PkgBytes(seg)) + sizeof(halv_buf_table);
    const uint64_t size = seg->seg_size;
    const uint64_t room = size > first ? (size - first) / HALV_PKG_BUF_SIZE : 0;
    return table->buf_count < room ? table->buf_count : static_cast<uint32_t>(room);
}

halv_buf* halv_buf_table_buf(halv_buf_table* table, uint32_t idx) {
    return reinterpret_cast<halv_buf*>(PkgBytes(table) + sizeof(halv_buf_table) + uint64_t{idx} * HALV_PKG_BUF_SIZE);
}

halv_buf_table* halv_sign_seg_buf_table(halv_sign_seg* seg) {
    // The segment must reach at least 108 + 4 = 112 bytes, enough to read buf_count.
    if (seg == nullptr || uint64_t{seg->hdr.seg_size} < sizeof(halv_sign_seg) + sizeof(halv_buf_table)) return nullptr;
    return reinterpret_cast<halv_buf_table*>(PkgBytes(seg) + sizeof(halv_sign_seg));
}

halv_buf_hdr* halv_pkg_val_buf(halv_buf* buf) {
    if (buf == nullptr) return nullptr;
    auto* hdr = reinterpret_cast<halv_buf_hdr*>(buf);
    // The upper limit also keeps the section table inside the buffer: 4 + 511 * 8 = 4,092 bytes,
    // while 512 entries would need 4,100.
    if (hdr->section_count < 1 || hdr->section_count > HALV_PKG_MAX_SECTIONS) return nullptr;
    if (hdr->data_end < HALV_PKG_BUF_HDR_MIN || hdr->data_end > HALV_PKG_BUF_SIZE) return nullptr;
    return hdr;
}

halv_section_entry* halv_buf_section_entry(halv_buf_hdr* buf, uint32_t idx) {
    return reinterpret_cast<halv_section_entry*>(PkgBytes(buf) + sizeof(halv_buf_hdr) +
                                                 uint64_t{idx} * sizeof(halv_section_entry));
}

bool halv_is_buffer_metadata(halv_buf* buf) {
    if (buf == nullptr) return false;
    // Only the first section decides. Label types such as 0x80000018 carry the flag;
    // HALV_SID_METADATA, which is 1, does not.
    return (halv_buf_section_entry(reinterpret_cast<halv_buf_hdr*>(buf), 0)->type & HALV_SID_METADATA_BUF_FLAG) != 0;
}

bool halv_is_last_download_buffer(halv_buf* bufs, uint32_t idx, uint32_t count) {
    // The download ends at the final buffer or just before a metadata buffer. If buffer 2 of 4 is
    // metadata, indexes 1 and 3 are both last. An index at or past count gives false without
    // reading bufs.
    if (uint64_t{idx} + 1 == count) return true;
    return uint64_t{idx} + 1 < count && halv_is_buffer_metadata(&bufs[idx + 1]);
}

void halv_free_seg(halv_hw* hw) {
    if (hw == nullptr) return;
    if (hw->pkg_copy != nullptr) {
        halv_free(hw, hw->pkg_copy);
        hw->pkg_copy = nullptr;
        hw->pkg_size = 0;
    }
    // Dropped even when there is no private copy: an image loaded in place is not freed here, only
    // forgotten.
    hw->seg = nullptr;
}
