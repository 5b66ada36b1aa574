// 100G shared code: loading a package into the firmware. The image is checked against the
// controller and the NVM package, the controller's device segment (or the signed runs of buffers)
// is sent buffer by buffer under the global configuration lock, and the firmware's package list
// tells which package is active; update packages go under the change lock.
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_flex_pipe.h"
#include "halv_flexpak.h"
#include "halv_osdep.h"
#include "halv_vlan_mode.h"

namespace {

// Builds the value byte by byte, so neither the alignment of p nor the byte order of the host
// matters. The bytes 78 56 34 12 give 0x12345678.
uint32_t LoadPkgLe32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// 0x0C40 and 0x0C42: one buffer, the last-buffer bit in byte 16; an error answer leaves the
// firmware's error offset and information in the buffer's first two u32.
int32_t LoadSendPkgBuffer(halv_hw* hw, uint16_t opcode, halv_buf_hdr* pkg_buf, uint16_t buf_size, bool last_buf,
                          uint32_t* error_offset, uint32_t* error_info, halv_send_details* cd) {
    // Both outputs are cleared first, so a caller that prints them after any other kind of failure
    // shows zeros and not stale values.
    if (error_offset != nullptr) *error_offset = 0;
    if (error_info != nullptr) *error_info = 0;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    desc.flags |= HALV_AQ_FLAG_RD;
    if (hw->no_pkg_flag != 0) desc.flags |= HALV_AQ_FLAG_BUF;
    if (last_buf) desc.params[0] |= HALV_AQC_DOWNLOAD_PKG_LAST_BUF;
    const int32_t status = halv_aq_send_cmd(hw, &desc, pkg_buf, buf_size, cd);
    // Only an error answer from the firmware carries the two values, and the size test keeps the
    // second read at offset 4 inside the buffer. After such an answer the first eight bytes no
    // longer hold package data.
    if (status == HALV_ERR_AQ_ERROR && pkg_buf != nullptr && buf_size >= 8) {
        if (error_offset != nullptr) *error_offset = LoadPkgLe32(pkg_buf);
        if (error_info != nullptr) *error_info = LoadPkgLe32(reinterpret_cast<uint8_t*>(pkg_buf) + 4);
    }
    return status;
}

// Turns the firmware's status for the admin queue into a package state. Callers use it straight
// after the failed command, before releasing a lock, so that the status still belongs to that
// command.
int32_t LoadLastFwState(halv_hw* hw) { return halv_map_aq_err_to_pkg_state(hw->cq[HALV_CQ_ADMIN].last_fw_status); }

// The state of a failed acquire of the global configuration lock.
int32_t LoadLockFailState(halv_hw* hw, int32_t status) {
    // "No work" means the package has already been loaded elsewhere, which halv_init_pkg treats as
    // a possible success. Other failures take the firmware's own reason.
    return status == HALV_ERR_AQ_NO_WORK ? HALV_PKG_DONE_BY_OTHER : LoadLastFwState(hw);
}

// A name of at most n bytes, zero-terminated for printing.
struct LoadName {
    // One byte more than the longest copy, and all zero at the start, so the text stays terminated
    // even when the name fills its field.
    char text[HALV_PKG_SEG_ID_SIZE + 1] = {};
    LoadName(const void* name, size_t n) {
        std::memcpy(text, name, n < HALV_PKG_SEG_ID_SIZE ? n : HALV_PKG_SEG_ID_SIZE);
    }
};

bool LoadSameVersion(const halv_pkg_ver& a, const halv_pkg_ver& b) {
    return a.major == b.major && a.minor == b.minor && a.update == b.update && a.draft == b.draft;
}

// Whether a tunnel entry refers into [start, start + size).
bool LoadTunnelsIn(const halv_hw* hw, const uint8_t* start, uint32_t size) {
    for (uint32_t i = 0; i < HALV_TUNNEL_MAX_ENTRIES; ++i) {
        // Entries without a boost entry are skipped. The end of the range is exclusive: with a
        // start of 0x1000 and a size of 0x100, 0x10FF is inside and 0x1100 is not.
        const auto* at = reinterpret_cast<const uint8_t*>(hw->tnl.tbl[i].boost_entry);
        if (at != nullptr && at >= start && at < start + size) return true;
    }
    return false;
}

}  // namespace

int32_t halv_map_aq_err_to_pkg_state(uint32_t aq_err) {
    // The five firmware codes map in reverse order onto negative states: 24 gives -9, 26 gives -11
    // and 28 gives -13. Any other code, zero included, becomes the general error.
    if (aq_err >= 24 && aq_err <= 28) return 15 - static_cast<int32_t>(aq_err);
    return HALV_PKG_ERR;
}

bool halv_is_init_pkg_successful(int32_t state) {
    // HALV_PKG_DONE_BY_OTHER is not in the list, so halv_init_pkg has to translate it before
    // asking. The answer also decides whether halv_copy_and_init_pkg keeps or frees its copy.
    return state == HALV_PKG_LOADED || state == HALV_PKG_SAME_ACTIVE || state == HALV_PKG_COMPAT_ACTIVE;
}

// ---- admin commands ----

int32_t halv_aq_download_pkg(halv_hw* hw, halv_buf_hdr* pkg_buf, uint16_t buf_size, bool last_buf,
                             uint32_t* error_offset, uint32_t* error_info, halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_download_pkg");
    return LoadSendPkgBuffer(hw, halv_aqc_opc_download_pkg, pkg_buf, buf_size, last_buf, error_offset, error_info, cd);
}

int32_t halv_aq_update_pkg(halv_hw* hw, halv_buf_hdr* pkg_buf, uint16_t buf_size, bool last_buf, uint32_t* error_offset,
                           uint32_t* error_info, halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_update_pkg");
    return LoadSendPkgBuffer(hw, halv_aqc_opc_update_pkg, pkg_buf, buf_size, last_buf, error_offset, error_info, cd);
}

int32_t halv_aq_upload_section(halv_hw* hw, halv_buf_hdr* pkg_buf, uint16_t buf_size, halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_upload_section");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_upload_section);
    desc.flags |= HALV_AQ_FLAG_RD;
    if (hw->no_pkg_flag != 0) desc.flags |= HALV_AQ_FLAG_BUF;
    return halv_aq_send_cmd(hw, &desc, pkg_buf, buf_size, cd);
}

int32_t halv_aq_get_pkg_info_list(halv_hw* hw, halv_aqc_get_pkg_info_resp* pkg_info, uint16_t buf_size,
                                  halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_get_pkg_info_list");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_pkg_info_list);
    // Unlike the commands that send package buffers, this one does not set the RD flag, because
    // the buffer only receives the answer.
    if (hw->no_pkg_flag != 0) desc.flags |= HALV_AQ_FLAG_BUF;
    return halv_aq_send_cmd(hw, &desc, pkg_info, buf_size, cd);
}

// ---- locks and updates ----

int32_t halv_acquire_change_lock(halv_hw* hw, uint16_t access) {
    return halv_acquire_res(hw, HALV_CHANGE_LOCK_RES_ID, access, HALV_CHANGE_LOCK_TIMEOUT_MS);
}

void halv_release_change_lock(halv_hw* hw) { halv_release_res(hw, HALV_CHANGE_LOCK_RES_ID); }

int32_t halv_acquire_global_cfg_lock(halv_hw* hw, uint16_t access) {
    // With any status but success the lock is not held, so callers return without releasing it.
    // "No work" is passed on unchanged for LoadLockFailState to interpret.
    const int32_t status = halv_acquire_res(hw, HALV_GLOBAL_CFG_LOCK_RES_ID, access, HALV_GLOBAL_CFG_LOCK_TIMEOUT_MS);
    if (status == HALV_ERR_AQ_NO_WORK) halv_debug(hw, 0x10000, "Global config lock: No work to do\n");
    return status;
}

void halv_release_global_cfg_lock(halv_hw* hw) { halv_release_res(hw, HALV_GLOBAL_CFG_LOCK_RES_ID); }

// The caller must already hold the change lock. A null array or a count of zero sends nothing and
// returns success, unlike the download path, where both are errors.
int32_t halv_update_pkg_no_lock(halv_hw* hw, halv_buf* bufs, uint32_t count) {
    int32_t status = HALV_SUCCESS;
    for (uint32_t i = 0; bufs != nullptr && i < count; ++i) {
        auto* bh = reinterpret_cast<halv_buf_hdr*>(&bufs[i]);
        uint32_t offset = 0, info = 0;
        // Sends only data_end bytes of each buffer, where a download sends the full
        // HALV_PKG_BUF_SIZE. The last-buffer bit goes with the final buffer only, so a run of
        // three sets it at i == 2.
        status = halv_aq_update_pkg(hw, bh, bh->data_end, i == count - 1, &offset, &info, nullptr);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x10000, "Update pkg failed: err %d off %d inf %d\n", status, offset, info);
            // Buffers already sent are not taken back. The rest are dropped, and the status of the
            // failed one is returned.
            break;
        }
    }
    return status;
}

int32_t halv_update_pkg(halv_hw* hw, halv_buf* bufs, uint32_t count) {
    const int32_t status = halv_acquire_change_lock(hw, HALV_RES_WRITE);
    if (status != HALV_SUCCESS) return status;
    // The result is kept until the lock is released, so a failed update gives the lock back too.
    const int32_t result = halv_update_pkg_no_lock(hw, bufs, count);
    halv_release_change_lock(hw);
    return result;
}

// ---- download ----

int32_t halv_dwnld_cfg_bufs_no_lock(halv_hw* hw, halv_buf* bufs, uint32_t start, uint32_t count, bool indicate_last) {
    // The caller must hold the global configuration lock and must have checked that start and
    // count lie within the table, because only a null array and an empty run are caught here.
    if (bufs == nullptr || count == 0) return HALV_PKG_ERR;
    halv_buf* run = &bufs[start];
    // A run that begins with metadata has nothing to send to the firmware, so it counts as loaded
    // without any command.
    if (halv_is_buffer_metadata(run)) return HALV_PKG_LOADED;
    for (uint32_t i = 0; i < count; ++i) {
        // With indicate_last false, no buffer is flagged and the whole run is sent. Signature
        // buffers need this, since the configuration buffers they sign still follow.
        const bool last = indicate_last && halv_is_last_download_buffer(run, i, count);
        uint32_t offset = 0, info = 0;
        const int32_t status = halv_aq_download_pkg(hw, reinterpret_cast<halv_buf_hdr*>(&run[i]), HALV_PKG_BUF_SIZE,
                                                    last, &offset, &info, nullptr);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x10000, "Pkg download failed: err %d off %d inf %d\n", status, offset, info);
            // Returns the firmware's reason and not the send status, so the caller can tell the
            // mapped causes apart.
            return LoadLastFwState(hw);
        }
        // The flagged buffer ends the download even if the run has more entries, and those are not
        // sent.
        if (last) break;
    }
    return HALV_PKG_LOADED;
}

int32_t halv_post_dwnld_pkg_actions(halv_hw* hw) {
    // Both download paths call this while they still hold the global configuration lock, and only
    // after every buffer went through.
    const int32_t status = halv_set_vlan_mode(hw);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x10000, "Failed to set VLAN mode: err %d\n", status);
        return HALV_PKG_ERR;
    }
    // This value replaces the caller's HALV_PKG_LOADED state, so the code depends on HALV_SUCCESS
    // and HALV_PKG_LOADED being equal.
    return HALV_SUCCESS;
}

int32_t halv_dwnld_cfg_bufs(halv_hw* hw, halv_buf* bufs, uint32_t count) {
    if (bufs == nullptr || count == 0) return HALV_PKG_ERR;
    // Tested before the lock is requested, so a segment with nothing to download never takes it.
    if (halv_is_buffer_metadata(bufs)) return HALV_PKG_LOADED;
    const int32_t status = halv_acquire_global_cfg_lock(hw, HALV_RES_WRITE);
    if (status != HALV_SUCCESS) return LoadLockFailState(hw, status);
    int32_t state = halv_dwnld_cfg_bufs_no_lock(hw, bufs, 0, count, true);
    // The VLAN mode step is skipped after a failed download, and its own failure turns the whole
    // load into an error. The lock is released in either case.
    if (state == HALV_PKG_LOADED) state = halv_post_dwnld_pkg_actions(hw);
    halv_release_global_cfg_lock(hw);
    return state;
}

int32_t halv_download_pkg_without_sig_seg(halv_hw* hw, halv_seg* seg) {
    if (seg == nullptr) return HALV_PKG_ERR;
    const halv_pkg_ver& ver = seg->hdr.seg_format_ver;
    halv_debug(hw, 0x10000, "Segment format version: %d.%d.%d.%d\n", ver.major, ver.minor, ver.update, ver.draft);
    const LoadName name(seg->hdr.seg_id, sizeof(seg->hdr.seg_id));
    halv_debug(hw, 0x10000, "Seg: type 0x%X, size %d, name %s\n", seg->hdr.seg_type, seg->hdr.seg_size, name.text);
    halv_buf_table* table = halv_find_buf_table(seg);
    if (table == nullptr) return HALV_PKG_ERR;
    halv_debug(hw, 0x10000, "Seg buf count: %d\n", table->buf_count);
    // The count comes from halv_seg_buf_count, which takes the segment header into account as
    // well, and not from the raw buf_count printed above.
    return halv_dwnld_cfg_bufs(hw, halv_buf_table_buf(table, 0), halv_seg_buf_count(&seg->hdr, table));
}

int32_t halv_download_pkg_sig_seg(halv_hw* hw, halv_sign_seg* seg) {
    // Runs under the global configuration lock taken by halv_download_pkg_with_sig_seg and takes
    // none itself.
    halv_buf_table* table = halv_sign_seg_buf_table(seg);
    if (table == nullptr) return HALV_PKG_ERR;
    return halv_dwnld_cfg_bufs_no_lock(hw, halv_buf_table_buf(table, 0), 0, halv_seg_buf_count(&seg->hdr, table),
                                       false);
}

int32_t halv_download_pkg_config_seg(halv_hw* hw, halv_pkg_hdr* pkg_hdr, uint32_t idx, uint32_t start, uint32_t count) {
    // The index comes from a signing segment inside the image, so it is checked against the
    // segment count before use.
    if (pkg_hdr == nullptr || idx >= pkg_hdr->seg_count) return HALV_PKG_ERR;
    auto* seg = reinterpret_cast<halv_seg*>(halv_get_pkg_seg_by_idx(pkg_hdr, idx));
    halv_buf_table* table = halv_find_buf_table(seg);
    if (table == nullptr) return HALV_PKG_ERR;
    const uint32_t buf_count = halv_seg_buf_count(&seg->hdr, table);
    // The sum is formed in 64 bits so that it cannot wrap. With 20 buffers, start 10 and count
    // 0xFFFFFFFF would give 9 in 32 bits and pass; here it gives 4294967305 and is refused. A
    // count of zero passes this test and is refused by the download itself.
    if (start >= buf_count || uint64_t{start} + count > buf_count) return HALV_PKG_ERR;
    return halv_dwnld_cfg_bufs_no_lock(hw, halv_buf_table_buf(table, 0), start, count, true);
}

int32_t halv_dwnld_sign_and_cfg_segs(halv_hw* hw, halv_pkg_hdr* pkg_hdr, uint32_t idx) {
    auto* seg = reinterpret_cast<halv_sign_seg*>(halv_get_pkg_seg_by_idx(pkg_hdr, idx));
    // The segment must be large enough for the whole signing record before its signed_* fields are
    // read below.
    if (seg == nullptr || seg->hdr.seg_size < sizeof(halv_sign_seg)) return HALV_PKG_ERR;
    // The signature goes first, and if it is refused, none of the buffers it covers are sent.
    const int32_t state = halv_download_pkg_sig_seg(hw, seg);
    if (state != HALV_PKG_LOADED) return state;
    return halv_download_pkg_config_seg(hw, pkg_hdr, seg->signed_seg_idx, seg->signed_buf_start, seg->signed_buf_count);
}

int32_t halv_download_pkg_with_sig_seg(halv_hw* hw, halv_pkg_hdr* pkg_hdr) {
    halv_debug(hw, 0x2, "Segment ID %d\n", hw->pkg_seg_id);
    halv_debug(hw, 0x2, "Signature type %d\n", hw->pkg_sign_type);
    if (pkg_hdr == nullptr) return HALV_PKG_ERR;
    // One lock covers all signing segments and their signed runs, which is why the helpers below
    // use the variants without a lock.
    const int32_t status = halv_acquire_global_cfg_lock(hw, HALV_RES_WRITE);
    if (status != HALV_SUCCESS) return LoadLockFailState(hw, status);
    int32_t state = HALV_PKG_ERR;
    bool matched = false;
    for (uint32_t i = 0; i < pkg_hdr->seg_count; ++i) {
        // Several segments may match the controller's segment id and signature type; each is sent
        // with its run, in package order.
        if (!halv_is_signing_seg_type_at_idx(pkg_hdr, i, hw->pkg_seg_id, hw->pkg_sign_type)) continue;
        matched = true;
        state = halv_dwnld_sign_and_cfg_segs(hw, pkg_hdr, i);
        // The first failure ends the loop but not the function, because the lock must still be
        // released below.
        if (state != HALV_PKG_LOADED) break;
    }
    if (!matched) state = HALV_PKG_ERR;
    if (state == HALV_PKG_LOADED) state = halv_post_dwnld_pkg_actions(hw);
    halv_release_global_cfg_lock(hw);
    return state;
}

int32_t halv_download_pkg(halv_hw* hw, halv_pkg_hdr* pkg_hdr, halv_seg* seg) {
    // The flag is set by halv_init_pkg_info, which therefore has to run first. The signed path
    // finds its segments in the whole package, the other uses only the device segment.
    const int32_t state = hw->pkg_has_signing_seg != 0 ? halv_download_pkg_with_sig_seg(hw, pkg_hdr)
                                                       : halv_download_pkg_without_sig_seg(hw, seg);
    // Runs whatever the download's state was, and after the global configuration lock has been
    // released. It does not change the state returned.
    halv_post_pkg_dwnld_vlan_mode_cfg(hw);
    return state;
}

// ---- package information ----

void halv_get_signing_req(halv_hw* hw) {
    // Both values follow from the MAC type alone: the first selects the device segment, and the
    // two together select the signing segments.
    hw->pkg_seg_id = halv_mac_type_to_seg_type(hw->mac_type);
    hw->pkg_sign_type = halv_mac_type_to_sign_type(hw->mac_type);
}

int32_t halv_init_pkg_info(halv_hw* hw, halv_pkg_hdr* pkg_hdr) {
    if (pkg_hdr == nullptr) return HALV_PKG_ERR;
    // These fields are set before the checks below, so they describe the new image even when it is
    // then found invalid.
    hw->pkg_has_signing_seg = halv_has_signing_seg(hw, pkg_hdr) ? 1 : 0;
    halv_get_signing_req(hw);
    halv_debug(hw, 0x2, "Pkg using segment id: 0x%08X\n", hw->pkg_seg_id);
    auto* seg = reinterpret_cast<halv_seg*>(halv_find_seg_in_pkg(hw, hw->pkg_seg_id, pkg_hdr));
    if (seg == nullptr) {
        halv_debug(hw, 0x2, "Did not find halv segment in driver package\n");
        return HALV_PKG_INVALID;
    }
    halv_pkg_enum state{};
    const void* section = halv_pkg_enum_section(seg, &state, HALV_SID_METADATA);
    if (section == nullptr) {
        halv_debug(hw, 0x2, "Did not find halv metadata section in package\n");
        return HALV_PKG_INVALID;
    }
    // A metadata section shorter than its record gives what it holds.
    halv_pkg_meta meta{};
    std::memcpy(&meta, section, state.sect_size < sizeof(meta) ? state.sect_size : sizeof(meta));
    hw->pkg_ver = meta.ver;
    // The rest of the field must be zero because halv_get_pkg_state compares the whole array, not
    // just the text.
    std::memset(hw->pkg_name, 0, sizeof(hw->pkg_name));
    std::memcpy(hw->pkg_name, meta.name, sizeof(meta.name));
    const LoadName pkg_name(meta.name, sizeof(meta.name));
    halv_debug(hw, 0x10000, "Pkg: %d.%d.%d.%d, %s\n", meta.ver.major, meta.ver.minor, meta.ver.update, meta.ver.draft,
               pkg_name.text);
    hw->seg_fmt_ver = seg->hdr.seg_format_ver;
    std::memcpy(hw->seg_id, seg->hdr.seg_id, sizeof(hw->seg_id));
    const LoadName seg_name(hw->seg_id, sizeof(hw->seg_id));
    halv_debug(hw, 0x10000, "Halv Seg: %d.%d.%d.%d, %s\n", hw->seg_fmt_ver.major, hw->seg_fmt_ver.minor,
               hw->seg_fmt_ver.update, hw->seg_fmt_ver.draft, seg_name.text);
    return HALV_SUCCESS;
}

int32_t halv_get_pkg_info(halv_hw* hw) {
    auto* resp = static_cast<halv_aqc_get_pkg_info_resp*>(halv_malloc(hw, sizeof(halv_aqc_get_pkg_info_resp)));
    if (resp == nullptr) return HALV_PKG_ERR;
    if (halv_aq_get_pkg_info_list(hw, resp, sizeof(*resp), nullptr) != HALV_SUCCESS) {
        halv_free(hw, resp);
        return HALV_PKG_ERR;
    }
    // The count is the firmware's, so it is capped at HALV_PKG_CNT before it is used as a loop
    // bound.
    const uint32_t count = resp->count < HALV_PKG_CNT ? resp->count : HALV_PKG_CNT;
    for (uint32_t i = 0; i < count; ++i) {
        const halv_pkg_info_entry& entry = resp->pkg_info[i];
        // Room for four letters and the terminating zero. An entry that is active and in the NVM
        // prints "AN".
        char flags[5] = {};
        size_t used = 0;
        if (entry.is_active != 0) flags[used++] = 'A';
        if (entry.is_active_at_boot != 0) flags[used++] = 'B';
        if (entry.is_modified != 0) flags[used++] = 'M';
        if (entry.is_in_nvm != 0) flags[used++] = 'N';
        const LoadName name(entry.name, sizeof(entry.name));
        halv_debug(hw, 0x10000, "Pkg[%d]: %d.%d.%d.%d,%s,%s\n", i, entry.ver.major, entry.ver.minor, entry.ver.update,
                   entry.ver.draft, name.text, flags);
        // If several entries were active, the last would win. If none is, the active fields keep
        // their earlier values.
        if (entry.is_active != 0) {
            hw->active_pkg_ver = entry.ver;
            hw->active_track_id = entry.track_id;
            std::memset(hw->active_pkg_name, 0, sizeof(hw->active_pkg_name));
            std::memcpy(hw->active_pkg_name, entry.name, sizeof(entry.name));
            hw->active_pkg_in_nvm = entry.is_in_nvm;
        }
    }
    halv_free(hw, resp);
    return HALV_SUCCESS;
}

int32_t halv_chk_pkg_compat(halv_hw* hw, halv_pkg_hdr* pkg_hdr, halv_seg** seg) {
    auto* found = reinterpret_cast<halv_seg*>(halv_find_seg_in_pkg(hw, hw->pkg_seg_id, pkg_hdr));
    // Handed out before the checks that follow, so the caller's pointer is set even on failure and
    // may be null.
    if (seg != nullptr) *seg = found;
    if (found == nullptr) {
        halv_debug(hw, 0x2, "no halv segment in package.\n");
        return HALV_PKG_INVALID;
    }
    auto* resp = static_cast<halv_aqc_get_pkg_info_resp*>(halv_malloc(hw, sizeof(halv_aqc_get_pkg_info_resp)));
    if (resp == nullptr) return HALV_PKG_ERR;
    if (halv_aq_get_pkg_info_list(hw, resp, sizeof(*resp), nullptr) != HALV_SUCCESS) {
        halv_free(hw, resp);
        return HALV_PKG_ERR;
    }
    int32_t state = HALV_PKG_LOADED;
    const uint32_t count = resp->count < HALV_PKG_CNT ? resp->count : HALV_PKG_CNT;
    for (uint32_t i = 0; i < count; ++i) {
        const halv_pkg_info_entry& entry = resp->pkg_info[i];
        // Only the first entry stored in the NVM is judged, as the break below shows. Without such
        // an entry the package counts as compatible.
        if (entry.is_in_nvm == 0) continue;
        const halv_pkg_ver& fmt = found->hdr.seg_format_ver;
        // The major numbers must match, and the segment format's minor may not be above the NVM's.
        // Against an NVM package 1.3, format 1.2 passes, while 1.4 and 2.0 are a mismatch.
        if (entry.ver.major != fmt.major || fmt.minor > entry.ver.minor) {
            halv_debug(hw, 0x2, "OS package is not compatible with NVM.\n");
            state = HALV_PKG_NVM_MISMATCH;
        }
        break;
    }
    halv_free(hw, resp);
    return state;
}

int32_t halv_get_pkg_state(halv_hw* hw, bool already_loaded) {
    // Needs halv_init_pkg_info and halv_get_pkg_info to have filled the two sides. Version and
    // name must both match; the flag then only tells a fresh load from one that was already there.
    if (LoadSameVersion(hw->pkg_ver, hw->active_pkg_ver) &&
        std::memcmp(hw->pkg_name, hw->active_pkg_name, sizeof(hw->pkg_name)) == 0)
        return already_loaded ? HALV_PKG_SAME_ACTIVE : HALV_PKG_LOADED;
    if (hw->active_pkg_ver.major == 1 && hw->active_pkg_ver.minor == 3) return HALV_PKG_COMPAT_ACTIVE;
    return HALV_PKG_ERR;
}

void halv_init_pkg_regs(halv_hw* hw) {
    halv_wr32(hw, HALV_PKG_REG_A, 0xFFFFFFFF);
    halv_wr32(hw, HALV_PKG_REG_B, 0xFFFF);
}

// ---- loading ----

int32_t halv_init_pkg(halv_hw* hw, uint8_t* buf, uint32_t len) {
    // The buffer must outlive the call, because hw->seg and the tunnel table end up pointing into
    // it. halv_copy_and_init_pkg provides a copy that does.
    if (hw == nullptr || buf == nullptr || len == 0) return HALV_PKG_ERR;
    auto* pkg = reinterpret_cast<halv_pkg_hdr*>(buf);
    if (halv_verify_pkg(pkg, len) != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "failed to verify pkg (err: %d)\n", HALV_PKG_INVALID);
        return HALV_PKG_INVALID;
    }
    int32_t state = halv_init_pkg_info(hw, pkg);
    if (state != HALV_SUCCESS) return state;
    // A package with signing segments is refused before any download if none of them fits this
    // controller.
    if (hw->pkg_has_signing_seg != 0 && !halv_match_signing_seg(pkg, hw->pkg_seg_id, hw->pkg_sign_type))
        return HALV_PKG_ERR;
    halv_seg* seg = nullptr;
    state = halv_chk_pkg_compat(hw, pkg, &seg);
    // halv_chk_pkg_compat reports a good package as HALV_PKG_LOADED, so this test too needs that
    // value to equal HALV_SUCCESS.
    if (state != HALV_SUCCESS) return state;
    // From here on the tunnel table can refer into this image, even if the download then fails;
    // halv_copy_and_init_pkg handles that case.
    halv_init_pkg_hints(hw, seg);

    state = halv_download_pkg(hw, pkg, seg);
    if (state == HALV_PKG_DONE_BY_OTHER) {
        halv_debug(hw, 0x2, "package previously loaded - no work.\n");
        // The other load may have used a different package, so this is only provisional: the
        // comparison with the active package below decides.
        state = HALV_PKG_SAME_ACTIVE;
    }
    if (state == HALV_PKG_LOADED || state == HALV_PKG_SAME_ACTIVE) {
        const int32_t status = halv_get_pkg_info(hw);
        // The old state is read as the already_loaded flag before it is overwritten. A load done
        // by another thus ends as same, compatible or error, depending on what is active.
        state = status != HALV_SUCCESS ? status : halv_get_pkg_state(hw, state == HALV_PKG_SAME_ACTIVE);
    }
    if (!halv_is_init_pkg_successful(state)) {
        halv_debug(hw, 0x2, "package load failed, %d\n", state);
        return state;
    }
    // Set only after success, so after a failed load hw->seg still refers to the package in use
    // before.
    hw->seg = seg;
    halv_init_pkg_regs(hw);
    halv_fill_blk_tbls(hw);
    halv_get_prof_index_max(hw);
    return state;
}

int32_t halv_copy_and_init_pkg(halv_hw* hw, const uint8_t* buf, uint32_t len) {
    if (hw == nullptr || buf == nullptr || len == 0) return HALV_PKG_ERR;
    // The load works on a private copy, so the caller keeps ownership of buf and may free it
    // afterwards.
    auto* copy = static_cast<uint8_t*>(halv_memdup(hw, buf, len, HALV_NONDMA_TO_NONDMA));
    if (copy == nullptr) return HALV_PKG_ERR;
    const int32_t state = halv_init_pkg(hw, copy, len);
    if (halv_is_init_pkg_successful(state)) {
        // The new copy replaces an earlier one, which nothing refers to any more.
        if (hw->pkg_copy != nullptr) halv_free(hw, hw->pkg_copy);
        // hw owns the copy from here on, since hw->seg points into it.
        hw->pkg_copy = copy;
        hw->pkg_size = len;
    } else {
        // The tunnel table was rebuilt from the failed copy: rebuild it from the package in use.
        if (LoadTunnelsIn(hw, copy, len)) halv_init_pkg_hints(hw, hw->seg);
        halv_free(hw, copy);
    }
    return state;
}
