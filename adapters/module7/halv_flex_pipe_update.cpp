// 100G shared code: the flexible-pipeline tables filled from the loaded package, and their changes
// sent to the firmware as update packages.
#include <cstddef>

#include "halv_flex_pipe.h"
#include "halv_flexpak.h"
#include "halv_osdep.h"

namespace {

// Copies package sections into a block's software tables, and encodes changes to those tables into
// update-package sections for the firmware. halv_fill_tbl is the inward path; halv_upd_prof_hw,
// halv_write_xlt1_tbl and halv_write_changed_xlt2 are the outward ones. The outward functions read
// the software state as it stands, so the caller must have changed it before calling them.
// Sections written here start with a little-endian count and a first index, which the two byte
// helpers read and write without depending on alignment or host byte order.
uint16_t PipeUpdLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Low byte first: 0x0123 is stored as 23 01.
void PipeUpdPutLe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// Where a table section's data begins and how many bytes each of its counted entries holds, and
// the table it fills.
struct PipeFillTarget {
    uint32_t data_start;
    uint32_t entry_bytes;
    uint8_t* table;
    // Capacity in bytes, not entries; halv_fill_tbl stops there even if the package holds more.
    uint64_t table_bytes;
};

// Matches sid against the block's own section ids. The result is false both for an id the block
// does not use and for a table with no memory, so the caller needs no separate null test.
bool PipeFillTargetOf(halv_blk_info* info, uint32_t sid, PipeFillTarget& target) {
    if (sid == info->xlt1.sid) {
        target = {4, 1, info->xlt1.t, info->xlt1.count};
    } else if (sid == info->xlt2.sid) {
        target = {4, 2, reinterpret_cast<uint8_t*>(info->xlt2.t), uint64_t{info->xlt2.count} * 2};
    } else if (sid == info->prof.sid) {
        // These sections have only the count before their entries, so the data begins at byte 2
        // instead of 4.
        target = {2, sizeof(halv_prof_tcam_entry), reinterpret_cast<uint8_t*>(info->prof.t),
                  uint64_t{info->prof.count} * sizeof(halv_prof_tcam_entry)};
    } else if (sid == info->prof_redir.sid) {
        target = {4, 1, info->prof_redir.t, info->prof_redir.count};
    } else if (sid == info->es.sid) {
        // One entry is a whole row of fvw words of 4 bytes: with fvw 48 a profile takes 192 bytes.
        target = {4, static_cast<uint32_t>(info->es.fvw * sizeof(halv_fv_word)), reinterpret_cast<uint8_t*>(info->es.t),
                  uint64_t{info->es.count} * info->es.fvw * sizeof(halv_fv_word)};
    } else {
        return false;
    }
    return target.table != nullptr;
}

// Sends one build buffer as an update package and frees it.
int32_t PipeSendUpdate(halv_hw* hw, halv_buf_build* bld) {
    // Takes over the buffer: it is freed whether or not the update succeeds, so the caller must
    // not touch bld afterwards.
    const int32_t status = halv_update_pkg(hw, halv_pkg_buf(bld), 1);
    halv_pkg_buf_free(hw, bld);
    return status;
}

// Steps back from the embedded link to the record around it. It must not be given the list head,
// which has no such record.
halv_chs_chg* PipeChangeOf(halv_list_entry* link) {
    return reinterpret_cast<halv_chs_chg*>(reinterpret_cast<uint8_t*>(link) - offsetof(halv_chs_chg, list_entry));
}

// All three kinds end as the same thing for the hardware, a new VSIG for one VSI, and so share the
// XLT2 section format.
bool PipeIsVsiChange(const halv_chs_chg* c) {
    return c->type == HALV_VSIG_ADD || c->type == HALV_VSIG_REM || c->type == HALV_VSI_MOVE;
}

// The sections of one kind of change, in update order: 0 sequences, 1 TCAM entries, 2 XLT1
// entries, 3 XLT2 entries.
constexpr uint32_t kPipePasses = 4;

// Adds the section of change c for this pass (none when c has none): 0, -17 when the section does
// not fit, -1 when the change names a profile or TCAM entry outside the block's tables.
int32_t PipeAddChangeSection(halv_blk_info* info, halv_buf_build* bld, const halv_chs_chg* c, uint32_t pass) {
    const uint32_t fvw = info->es.fvw;
    uint8_t* data = nullptr;
    switch (pass) {
        case 0:
            // One HALV_PTG_ES_ADD change can carry a sequence, a PTG entry, both or neither.
            // add_prof decides here and add_ptg in pass 2.
            if (c->type != HALV_PTG_ES_ADD || c->add_prof == 0) return HALV_SUCCESS;
            if (c->prof_id >= info->es.count) return HALV_ERR_PARAM;
            data = static_cast<uint8_t*>(
                halv_pkg_buf_alloc_section(bld, info->es.sid, static_cast<uint16_t>(4 + fvw * 4)));
            if (data == nullptr) return HALV_ERR_MAX_LIMIT;
            PipeUpdPutLe16(data, 1);
            PipeUpdPutLe16(data + 2, c->prof_id);
            // Rows lie end to end, so with fvw 48 profile 3 starts at word 144. The row is read
            // from the software table, not from the change.
            halv_memcpy(data + 4, &info->es.t[uint32_t{c->prof_id} * fvw], uint64_t{fvw} * sizeof(halv_fv_word),
                        HALV_NONDMA_TO_NONDMA);
            return HALV_SUCCESS;
        case 1: {
            if (c->type != HALV_TCAM_ADD || c->add_tcam_idx == 0) return HALV_SUCCESS;
            if (c->tcam_idx >= info->prof.count) return HALV_ERR_PARAM;
            // Two bytes of count, two of index, the key in bytes 4 to 13 and the profile id in
            // byte 14 make 15.
            data = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, info->prof.sid, 15));
            if (data == nullptr) return HALV_ERR_MAX_LIMIT;
            const halv_prof_tcam_entry& entry = info->prof.t[c->tcam_idx];
            PipeUpdPutLe16(data, 1);
            PipeUpdPutLe16(data + 2, c->tcam_idx);
            halv_memcpy(data + 4, entry.key, sizeof(entry.key), HALV_NONDMA_TO_NONDMA);
            data[14] = entry.prof_id;
            return HALV_SUCCESS;
        }
        case 2:
            if (c->type != HALV_PTG_ES_ADD || c->add_ptg == 0) return HALV_SUCCESS;
            // Count, packet type and a one-byte PTG: 2 + 2 + 1.
            data = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, info->xlt1.sid, 5));
            if (data == nullptr) return HALV_ERR_MAX_LIMIT;
            PipeUpdPutLe16(data, 1);
            PipeUpdPutLe16(data + 2, c->ptype);
            data[4] = c->ptg;
            return HALV_SUCCESS;
        default:
            if (!PipeIsVsiChange(c)) return HALV_SUCCESS;
            // Count, VSI and a two-byte VSIG: 2 + 2 + 2. Moving VSI 5 to VSIG 2 gives 01 00 05 00
            // 02 00.
            data = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, info->xlt2.sid, 6));
            if (data == nullptr) return HALV_ERR_MAX_LIMIT;
            PipeUpdPutLe16(data, 1);
            PipeUpdPutLe16(data + 2, c->vsi);
            PipeUpdPutLe16(data + 4, c->vsig);
            return HALV_SUCCESS;
    }
}

}  // namespace

void halv_fill_tbl(halv_hw* hw, uint32_t blk, uint32_t sid) {
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT) return;
    // This is the state halv_free_seg leaves behind; tables filled earlier keep their contents.
    if (hw->seg == nullptr) {
        halv_debug(hw, 0x10000, "hw->seg is NULL, tables are not filled\n");
        return;
    }
    PipeFillTarget target{};
    if (!PipeFillTargetOf(&hw->blk[blk], sid, target)) return;

    halv_pkg_enum state{};
    // Runs on across sections, so each one's entries land right after those of the section before.
    uint64_t filled = 0;
    auto* section = static_cast<const uint8_t*>(halv_pkg_enum_section(hw->seg, &state, sid));
    while (section != nullptr) {
        // The count field claims bytes; the section gives no more than it holds.
        const uint32_t size = state.sect_size;
        // A size above data_start keeps the subtraction below from wrapping, and at least 2 bytes
        // are needed to read the count.
        if (size >= 2 && size > target.data_start && filled < target.table_bytes) {
            uint64_t bytes = uint64_t{PipeUpdLe16(section)} * target.entry_bytes;
            // A count of 100 two-byte entries claims 200 bytes, but a 104-byte section holds 100
            // after its header, so 100 are copied.
            if (bytes > size - target.data_start) bytes = size - target.data_start;
            if (bytes > target.table_bytes - filled) bytes = target.table_bytes - filled;
            halv_memcpy(target.table + filled, section + target.data_start, bytes, HALV_NONDMA_TO_NONDMA);
            filled += bytes;
        }
        section = static_cast<const uint8_t*>(halv_pkg_enum_section(nullptr, &state, sid));
    }
}

int32_t halv_upd_prof_hw(halv_hw* hw, uint32_t blk, halv_list_entry* chg) {
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT || chg == nullptr) return HALV_ERR_PARAM;
    halv_blk_info* info = &hw->blk[blk];

    uint32_t sections = 0;
    // Counts the sections ahead of building, because they are reserved in one call. A
    // HALV_PTG_ES_ADD with both flags and one VSI move make three.
    for (halv_list_entry* link = chg->next; link != chg; link = link->next) {
        const halv_chs_chg* c = PipeChangeOf(link);
        if (c->type == HALV_PTG_ES_ADD) sections += (c->add_prof != 0 ? 1u : 0u) + (c->add_ptg != 0 ? 1u : 0u);
        if (c->type == HALV_TCAM_ADD || PipeIsVsiChange(c)) ++sections;
    }
    // An empty list, or one with nothing to write, succeeds without a firmware command.
    if (sections == 0) return HALV_SUCCESS;

    halv_buf_build* bld = halv_pkg_buf_alloc(hw);
    if (bld == nullptr) return HALV_ERR_NO_MEMORY;
    // More sections than a buffer's table holds cannot be reserved.
    int32_t status = halv_pkg_buf_reserve_section(bld, static_cast<uint16_t>(sections > 0xFFFF ? 0xFFFF : sections));
    // The pass is the outer loop, so sections are grouped by kind and not by list position: a VSI
    // move listed before a TCAM entry is still written after it.
    for (uint32_t pass = 0; pass < kPipePasses && status == HALV_SUCCESS; ++pass) {
        for (halv_list_entry* link = chg->next; link != chg && status == HALV_SUCCESS; link = link->next) {
            status = PipeAddChangeSection(info, bld, PipeChangeOf(link), pass);
        }
    }
    // The counting loop and PipeAddChangeSection must agree on every kind of change. If they
    // differ, nothing is sent.
    if (status == HALV_SUCCESS && halv_pkg_buf_get_active_sections(bld) != sections) status = HALV_ERR_INVAL_SIZE;
    if (status != HALV_SUCCESS) {
        halv_pkg_buf_free(hw, bld);
        return status;
    }
    status = halv_update_pkg(hw, halv_pkg_buf(bld), 1);
    if (status == HALV_ERR_AQ_ERROR) halv_debug(hw, 2, "Unable to update HW profile\n");
    halv_pkg_buf_free(hw, bld);
    return status;
}

// Sends the whole table in one section, taking each PTG from the ptypes records and not from the
// raw table xlt1->t.
int32_t halv_write_xlt1_tbl(halv_hw* hw, uint32_t blk) {
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT) return HALV_ERR_PARAM;
    halv_xlt1* xlt1 = &hw->blk[blk].xlt1;
    if (xlt1->ptypes == nullptr) return HALV_ERR_PARAM;
    void* section = nullptr;
    // One byte per packet type after the 4-byte header: a count of 1,024 needs 1,028 bytes.
    halv_buf_build* bld =
        halv_pkg_buf_alloc_single_section(hw, xlt1->sid, static_cast<uint16_t>(4 + xlt1->count), &section);
    if (bld == nullptr) return HALV_ERR_NO_MEMORY;
    auto* data = static_cast<uint8_t*>(section);
    PipeUpdPutLe16(data, xlt1->count);
    // The first index is 0 because the section covers the table from its start.
    PipeUpdPutLe16(data + 2, 0);
    for (uint16_t i = 0; i < xlt1->count; ++i) data[4 + i] = xlt1->ptypes[i].ptg;
    return PipeSendUpdate(hw, bld);
}

int32_t halv_write_changed_xlt2(halv_hw* hw, uint32_t blk) {
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT) return HALV_ERR_PARAM;
    halv_xlt2* xlt2 = &hw->blk[blk].xlt2;
    if (xlt2->vsis == nullptr) return HALV_ERR_PARAM;
    // Both limits apply, so neither a large count nor a large vsis array takes the walk too far.
    for (uint16_t vsi = 0; vsi < xlt2->count && vsi < HALV_MAX_VSI; ++vsi) {
        if (xlt2->vsis[vsi].changed == 0) continue;
        void* section = nullptr;
        halv_buf_build* bld = halv_pkg_buf_alloc_single_section(hw, xlt2->sid, 6, &section);
        if (bld == nullptr) return HALV_ERR_NO_MEMORY;
        auto* data = static_cast<uint8_t*>(section);
        PipeUpdPutLe16(data, 1);
        PipeUpdPutLe16(data + 2, vsi);
        PipeUpdPutLe16(data + 4, xlt2->vsis[vsi].vsig);
        const int32_t status = PipeSendUpdate(hw, bld);
        if (status != HALV_SUCCESS) return status;
        // Cleared only after the firmware took the entry. If VSIs 3, 7 and 9 are marked and 7
        // fails, 7 and 9 stay marked and the next call resumes there.
        xlt2->vsis[vsi].changed = 0;
    }
    return HALV_SUCCESS;
}
