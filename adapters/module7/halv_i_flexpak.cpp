// The 100G adapter module's package operations: download a packet-processing package, read the
// active package back into an image, report the active package's identity and the identity an
// image carries, and a download-then-read-back self test. Images come from the caller: every count,
// offset and size in them is checked against the image before anything is read or written.
#include <cstring>
#include <memory>
#include <new>

#include "halv_flexpak.h"
#include "halv_i.h"
#include "halv_i_link.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

// Log levels for this code: the first carries entry traces and the image walk's details, the
// second carries results coming back from the shared code.
constexpr uint32_t kFlexpakLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kFlexpakLogShared = KOP_DEBUG_SHARED_CODE;

// The package metadata section, counted from its start.
constexpr uint32_t kFlexpakMetaVersionAt = 44;
// The name is copied up to its first zero byte or kFlexpakNameChars characters, whichever comes
// first.
constexpr uint32_t kFlexpakMetaNameAt = 52;
constexpr uint32_t kFlexpakMetaIdAt = 80;
// Reaches to the end of the identifier, the last field read: 80 + 4 = 84. Raise it if a field
// further on is ever read, because the bounds check before the metadata reads relies on it.
constexpr uint32_t kFlexpakMetaBytes = 84;
constexpr uint32_t kFlexpakNameChars = 31;

constexpr uint32_t kFlexpakHeaderBytes = 12;  // format version, count and the first offset
// This much of a segment must lie inside the image before its size field, 8 bytes in, may be read.
constexpr uint32_t kFlexpakSegHeaderBytes = 44;
// Section entries follow two 16-bit fields, the section count at 0 and the data end at 2, so they
// start at byte 4.
constexpr uint32_t kFlexpakSectionsAt = 4;

uint32_t FlexpakRead32(const uint8_t* p) {
    // Assembles the value byte by byte, low byte first, so neither alignment nor host byte order
    // matters. Bytes 01 02 00 00 give 0x201. Widening to uint32_t before shifting keeps a high top
    // byte from being shifted into the sign bit of an int.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t FlexpakRead16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Section entries a buffer's header may hold: its count, but no more than the buffer has room for.
uint32_t FlexpakSectionCount(const halv_buf* buf) {
    const uint32_t count = FlexpakRead16(buf->buf);
    // Whole entries that fit after the 4-byte buffer header. The division rounds down, so an index
    // below the returned count never reads an entry past the end of the buffer, even if the header
    // claims 65535 sections.
    const uint32_t room = (HALV_PKG_BUF_SIZE - kFlexpakSectionsAt) / sizeof(halv_section_entry);
    return count < room ? count : room;
}
// The bytes of a buffer up to its data end, at most the whole buffer.
uint16_t FlexpakDataEnd(const halv_buf* buf) {
    const uint32_t end = FlexpakRead16(buf->buf + 2);
    return static_cast<uint16_t>(end < HALV_PKG_BUF_SIZE ? end : HALV_PKG_BUF_SIZE);
}
uint32_t FlexpakSectionType(const halv_buf* buf, uint32_t index) {
    // An entry starts with its 32-bit type, followed by a 16-bit offset counted from the start of
    // the buffer. The index must be below FlexpakSectionCount; it is not checked here.
    return FlexpakRead32(buf->buf + kFlexpakSectionsAt + index * sizeof(halv_section_entry));
}
uint32_t FlexpakSectionOffset(const halv_buf* buf, uint32_t index) {
    return FlexpakRead16(buf->buf + kFlexpakSectionsAt + index * sizeof(halv_section_entry) + 4);
}

// The device segment of an image and its buffer table, with the number of buffers that lie whole
// inside the segment; false when the segment or its table is missing.
bool FlexpakDeviceBuffers(halv_hw* hw, uint8_t* image, halv_buf_table** table, uint32_t* count) {
    // The image must already have been checked against its length, since no length is passed in
    // here: one caller walks the segment table first, the other calls halv_verify_pkg. The segment
    // type follows from the MAC type and is stored in the shared hw, so even a plain image query
    // changes that field.
    hw->pkg_seg_id = halv_mac_type_to_seg_type(hw->mac_type);
    auto* seg = reinterpret_cast<halv_seg*>(halv_find_seg_in_pkg(hw, hw->pkg_seg_id, reinterpret_cast<halv_pkg_hdr*>(image)));
    if (seg == nullptr) return false;
    *table = halv_find_buf_table(seg);
    if (*table == nullptr) return false;
    *count = halv_seg_buf_count(&seg->hdr, *table);
    return true;
}

}  // namespace

// Finds the first metadata section in the device's segment and copies its version, name and
// identifier to info. The segment table is checked first, then buffers and sections are walked in
// order. info stays untouched unless the result is KOP_SUCCESS.
uint32_t _KopHalvReadFlexpakInfoFromImage(halv_hw* hw, uint8_t* image, uint32_t length, KOP_FLEXPAK_PACKAGE_INFO* info) {
    if (hw == nullptr || image == nullptr || info == nullptr) return KOP_INVALID_PARAMETER;
    if (length < kFlexpakHeaderBytes) return KOP_INVALID_PARAMETER;
    const uint32_t seg_count = FlexpakRead32(image + 4);
    // Has to come before the size check below, which subtracts one from the count.
    if (seg_count == 0) return KOP_FLEXPAK_PACKAGE_BAD;
    // The 12 header bytes already include the first offset, so three segments need 12 + 4 * 2 = 20
    // bytes. The 64-bit arithmetic matters: with a huge count, a 32-bit product would wrap and let
    // a short image pass.
    if (uint64_t{length} < kFlexpakHeaderBytes + 4 * (uint64_t{seg_count} - 1)) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < seg_count; ++i) {
        const uint64_t offset = FlexpakRead32(image + 8 + 4 * uint64_t{i});
        // The offset is widened to 64 bits, so an offset near the 32-bit limit cannot wrap around
        // and look small. This check must precede the size read on the next line.
        if (uint64_t{length} < offset + kFlexpakSegHeaderBytes) return KOP_INVALID_PARAMETER;
        const uint64_t size = FlexpakRead32(image + offset + 8);
        if (uint64_t{length} < offset + size) return KOP_INVALID_PARAMETER;
    }

    halv_buf_table* table = nullptr;
    uint32_t buffers = 0;
    if (!FlexpakDeviceBuffers(hw, image, &table, &buffers)) return KOP_FLEXPAK_PACKAGE_BAD;
    for (uint32_t b = 0; b < buffers; ++b) {
        const halv_buf* buf = halv_buf_table_buf(table, b);
        const uint32_t sections = FlexpakSectionCount(buf);
        KopDebugPrint(kFlexpakLogEntry, "%s: Buffer %d, num sections %d (at %ld)\n", __func__, b, sections,
                      static_cast<long>(buf->buf - image));
        for (uint32_t s = 0; s < sections; ++s) {
            const uint32_t type = FlexpakSectionType(buf, s);
            const uint32_t at = FlexpakSectionOffset(buf, s);
            // The position is counted, not pointed at: the offset may lie beyond the buffer.
            KopDebugPrint(kFlexpakLogEntry, "%s: Section %d, Type: 0x%X, (at %ld)\n", __func__, s, type,
                          static_cast<long>(buf->buf - image) + static_cast<long>(at));
            if (type != HALV_SID_METADATA) continue;
            // A metadata section must hold its fields inside its buffer.
            if (at + kFlexpakMetaBytes > HALV_PKG_BUF_SIZE) return KOP_FLEXPAK_PACKAGE_BAD;
            const uint8_t* meta = buf->buf + at;
            KopDebugPrint(kFlexpakLogEntry, "Found metadata section at offset: %ld\n", static_cast<long>(meta - image));
            // Clearing first leaves zeros after a short name, so the copy loop needs no terminator
            // of its own.
            std::memset(info, 0, sizeof(*info));
            std::memcpy(info->Version, meta + kFlexpakMetaVersionAt, sizeof(info->Version));
            for (uint32_t c = 0; c < kFlexpakNameChars && meta[kFlexpakMetaNameAt + c] != 0; ++c)
                info->Name[c] = static_cast<char>(meta[kFlexpakMetaNameAt + c]);
            info->Identifier = FlexpakRead32(meta + kFlexpakMetaIdAt);
            return KOP_SUCCESS;
        }
    }
    KopDebugPrint(kFlexpakLogEntry, "No found metadata section in HALV segment\n");
    return KOP_FLEXPAK_PACKAGE_BAD;
}

// Downloads the image while holding the tools queue and turns the resulting package state into a
// KOP status. The queue is released before the mapping, so no return below can leave it held.
uint32_t _KopHalvWriteFlexpakPackage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFlexpakLogEntry, "Entering %s\n", __func__);
    const uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    const int32_t pkg_state = halv_copy_and_init_pkg(&state->Hw, image, length);
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kFlexpakLogShared, "%s, flexpak state err: %d\n", __func__, pkg_state);
    switch (pkg_state) {
        case HALV_PKG_LOADED:
            return KOP_SUCCESS;
        case HALV_PKG_DONE_BY_OTHER:
        case HALV_PKG_SAME_ACTIVE:
        case HALV_PKG_COMPAT_ACTIVE:
            // A package already in place gets its own status rather than success; the self test
            // accepts it and carries on with the read-back.
            return KOP_FLEXPAK_PACKAGE_PREVIOUSLY_LOADED_NO;
        case HALV_PKG_ERR:
            return KOP_INVALID_PARAMETER;
        default:
            // A range test on the enum: it relies on the values running upwards from
            // HALV_PKG_FW_RC28 to HALV_PKG_FW_RC24 with no unrelated state between them.
            if (pkg_state >= HALV_PKG_FW_RC28 && pkg_state <= HALV_PKG_FW_RC24) return KOP_FLEXPAK_PACKAGE_SECURITY_ERROR;
            return KOP_FLEXPAK_PACKAGE_WASNT_LOADED_PROPERLY;
    }
}

// Uses the caller's image as both template and destination: its buffers tell the firmware which
// sections to return, and the upload overwrites them in place. If it fails partway, buffers
// already read stay overwritten.
uint32_t _KopHalvReadFlexpakPackageSelected(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFlexpakLogEntry, "Entering %s\n", __func__);
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFlexpakLogShared, "%s: %s\n", __func__, KopStatusTextOrUnknown(KOP_SUCCESS));
        return status;
    }
    halv_hw* hw = &state->Hw;
    // Keeps the shared-code result apart from the KOP status returned. It stays HALV_SUCCESS when
    // verification or the buffer checks fail, so the closing log line shows success there although
    // status is an error.
    int32_t last = HALV_SUCCESS;
    const int32_t verified = halv_verify_pkg(reinterpret_cast<halv_pkg_hdr*>(image), length);
    halv_buf_table* table = nullptr;
    uint32_t buffers = 0;
    if (verified != HALV_SUCCESS) {
        KopDebugPrint(kFlexpakLogShared, "%s: failed to verify pkg (flexpak state err: %d)\n", __func__, verified);
        status = KOP_FLEXPAK_PACKAGE_BAD;
    } else if (!FlexpakDeviceBuffers(hw, image, &table, &buffers) ||
               (buffers != 0 && FlexpakSectionCount(halv_buf_table_buf(table, 0)) != 0 &&
                (FlexpakSectionType(halv_buf_table_buf(table, 0), 0) & HALV_SID_METADATA_BUF_FLAG) != 0)) {
        // Reached when the segment or its table is missing, or when the very first buffer already
        // begins with a metadata-buffer section, which would leave nothing to upload.
        status = KOP_FLEXPAK_PACKAGE_BAD;
    } else {
        last = halv_acquire_global_cfg_lock(hw, HALV_RES_READ);
        if (last != HALV_SUCCESS && last != HALV_ERR_AQ_NO_WORK) {
            status = KOP_COULD_NOT_GET_GLOBAL_CONFIG;
        } else {
            // HALV_ERR_AQ_NO_WORK also gets here and is not an error, so it is cleared; otherwise
            // a segment without buffers would log it as the final result.
            last = HALV_SUCCESS;
            for (uint32_t b = 0; b < buffers; ++b) {
                halv_buf* buf = halv_buf_table_buf(table, b);
                // The first metadata buffer ends the upload; it and the buffers after it keep the
                // caller's bytes. Buffer 0 was tested before the lock was taken.
                if (b != 0 && FlexpakSectionCount(buf) != 0 &&
                    (FlexpakSectionType(buf, 0) & HALV_SID_METADATA_BUF_FLAG) != 0)
                    break;
                // The buffer goes up to its data end, which the firmware fills; a data end past the
                // buffer is cut to it (the buffer lies whole inside the image, nothing beyond it).
                last = halv_aq_upload_section(hw, reinterpret_cast<halv_buf_hdr*>(buf->buf),
                                              FlexpakDataEnd(buf), nullptr);
                KopDebugPrint(kFlexpakLogShared, "%s: Buffer %d, Section Type: %x %s\n", __func__, b,
                              FlexpakSectionCount(buf) != 0 ? FlexpakSectionType(buf, 0) : 0, _KopHalvStatusToString(last));
                if (last != HALV_SUCCESS) {
                    status = KOP_COULD_NOT_READ_FLEXPAK_PACKAGE;
                    break;
                }
            }
            // The breaks above leave just the loop, so the lock is also released after a failed
            // upload.
            halv_release_global_cfg_lock(hw);
        }
    }
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kFlexpakLogShared, "%s: %s\n", __func__, _KopHalvStatusToString(last));
    return status;
}

uint32_t _KopHalvGetFlexpakPackageInfo(KOP_ADAPTER_HANDLE handle, KOP_FLEXPAK_PACKAGE_INFO* info) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || info == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFlexpakLogEntry, "Entering %s\n", __func__);
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    halv_hw* hw = &state->Hw;
    // Must run before the active_* fields are read, and its failure leaves info unchanged.
    const int32_t result = halv_get_pkg_info(hw);
    if (result != HALV_SUCCESS) {
        status = KOP_COULD_NOT_GET_INFORAMTION_FROM;
    } else {
        std::memset(info, 0, sizeof(*info));
        info->Version[0] = hw->active_pkg_ver.major;
        info->Version[1] = hw->active_pkg_ver.minor;
        info->Version[2] = hw->active_pkg_ver.update;
        info->Version[3] = hw->active_pkg_ver.draft;
        // Guards the copy below: if either name array changes size, the build stops instead of the
        // copy reading or writing past the shorter one.
        static_assert(sizeof(info->Name) == sizeof(hw->active_pkg_name));
        std::memcpy(info->Name, hw->active_pkg_name, sizeof(info->Name));
        info->Identifier = hw->active_track_id;
    }
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kFlexpakLogShared, "%s, flexpak state err: %d\n", __func__, result);
    return status;
}

uint32_t _KopHalvGetFlexpakPackageInfoFromBuffer(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                KOP_FLEXPAK_PACKAGE_INFO* info) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFlexpakLogEntry, "Entering %s\n", __func__);
    if (image == nullptr || info == nullptr) {
        KopDebugPrint(kFlexpakLogEntry, "%s: %s\n", __func__, KopStatusTextOrUnknown(KOP_INVALID_PARAMETER));
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    // The walk works on the image alone but stores the segment type in the shared hw; it runs with
    // the tools queue held.
    status = _KopHalvReadFlexpakInfoFromImage(&state->Hw, image, length, info);
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kFlexpakLogShared, "%s: %s\n", __func__, KopStatusTextOrUnknown(status));
    return status;
}

// The write and read steps each take and release the tools queue themselves, so it is not held
// here, nor across the gap between them.
uint32_t _KopHalvTestFlexpakPackage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    if (_KopHalvGetFamilyState(handle) == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kFlexpakLogEntry, "Entering %s\n", __func__);
    // The read-back overwrites its image, so it works on this copy and the caller's image remains
    // as the reference. A zero length still asks for one byte.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length == 0 ? 1 : length]);
    if (!copy) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memcpy(copy.get(), image, length);
    uint32_t status = _KopHalvWriteFlexpakPackage(handle, image, length);
    if (status != KOP_SUCCESS && status != KOP_FLEXPAK_PACKAGE_PREVIOUSLY_LOADED_NO) {
        KopDebugPrint(kFlexpakLogShared, "%s: failed to write pkg - err: %x\n", __func__, status);
    } else {
        // Replaces the write's status, so an already loaded package ends in KOP_SUCCESS if the
        // bytes match.
        status = _KopHalvReadFlexpakPackageSelected(handle, copy.get(), length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFlexpakLogShared, "%s: failed to read pkg - err: %x\n", __func__, status);
        } else {
            // Compares the whole image. Bytes the read-back did not overwrite still hold the
            // copied values, so a difference comes from an uploaded buffer or from the download
            // having changed the image. The first mismatch ends the test.
            for (uint32_t i = 0; i < length; ++i) {
                if (copy[i] != image[i]) {
                    KopDebugPrint(kFlexpakLogShared, "%s: failed on %d byte\n", __func__, i);
                    status = KOP_COULD_NOT_READ_FLEXPAK_PACKAGE;
                    break;
                }
            }
        }
    }
    KopDebugPrint(kFlexpakLogShared, "%s: %s\n", __func__, KopStatusTextOrUnknown(status));
    return status;
}
