// The 40G shared code's package profile commands: writing a profile section to the firmware and
// listing the loaded profiles, finding segments and sections in a package, and loading, rolling
// back and registering a profile. Packages are the caller's buffers; every offset and count read
// from them is checked against the buffer's size before it is followed.
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_osdep.h"
#include "kopdeviceids.h"

namespace {

constexpr uint32_t kProfileLogMask = 0xFFFFFFFF;
// Track ids 0 and 0xFFFFFFFF are both refused by brak_flexpak_validate_profile, so a profile can
// be written or rolled back only under an id from 1 to 0xFFFFFFFE.
constexpr uint32_t kProfileInvalidTrack = 0xFFFFFFFF;
// Profile segment fields.
constexpr uint32_t kProfileVersionAt = 44;
constexpr uint32_t kProfileNameAt = 48;
// The name ends at 48 + 32 = 80, where the device count starts. The size check in
// brak_flexpak_add_profile_info uses that sum, which covers the version at 44 as well.
constexpr uint32_t kProfileNameBytes = 32;
constexpr uint32_t kProfileDeviceCountAt = 80;
// Also the smallest size ProfileReadTables accepts: the 4-byte device count ends at 84, so it can
// be read from any buffer that long.
constexpr uint32_t kProfileDeviceTableAt = 84;
// Validation compares the first 4 bytes of an entry and skips the other 4.
constexpr uint32_t kProfileDeviceEntryBytes = 8;
// Sections.
constexpr uint32_t kProfileSectionHeaderBytes = 16;
constexpr uint32_t kProfileSectionTypeAt = 4;
constexpr uint32_t kProfileSectionSizeAt = 12;
// Command-section data: opcode, flags, 16 parameter bytes, data length, data.
constexpr uint32_t kProfileAqParamsAt = 4;
constexpr uint32_t kProfileAqLengthAt = 20;
constexpr uint32_t kProfileAqDataAt = 22;
// Package header.
constexpr uint32_t kProfilePackageCountAt = 4;
// The table holds one 4-byte offset per segment, each counted from the start of the package.
constexpr uint32_t kProfilePackageTableAt = 8;

// Reading byte by byte gives the same result at any alignment and on any host byte order: the
// bytes 34 12 read as 0x1234.
uint16_t ProfileLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t ProfileLe32(const uint8_t* p) {
    // Each byte is widened to uint32_t before it is shifted. A plain p[3] << 24 would be done in
    // int, where a byte of 0x80 or more reaches the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void ProfilePut16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
void ProfilePut32(uint8_t* p, uint32_t value) {
    ProfilePut16(p, static_cast<uint16_t>(value));
    ProfilePut16(p + 2, static_cast<uint16_t>(value >> 16));
}

// Where the tables of a profile segment lie, once they are known to fit its buffer.
struct ProfileTables {
    uint32_t DeviceCount = 0;
    uint32_t SectionCount = 0;
    // Offset of the first 4-byte section offset, just past the section count.
    uint32_t SectionTableAt = 0;
};

// Walks three counted tables that follow one another, so each position depends on the count before
// it: the 8-byte device entries, a table of 4-byte entries that is only skipped, then the section
// offsets. With one device and an empty middle table, block_at is 84 + 8 = 92, count_at is 96 and
// the section table starts at 100.
bool ProfileReadTables(const uint8_t* profile, uint32_t size, ProfileTables* t) {
    if (profile == nullptr || size < kProfileDeviceTableAt) return false;
    const uint64_t devices = ProfileLe32(profile + kProfileDeviceCountAt);
    // Worked out in 64 bits so that a huge count cannot wrap. With 0x20000000 devices the product
    // is 2^32, which 32 bits would turn into 0 and let through the next check.
    const uint64_t block_at = kProfileDeviceTableAt + kProfileDeviceEntryBytes * devices;
    // The 4 bytes of the next count must lie in the buffer before they are read on the following
    // line; the same step is repeated for the section count.
    if (block_at + 4 > size) return false;
    const uint64_t count_at = block_at + 4 + 4 * uint64_t{ProfileLe32(profile + block_at)};
    if (count_at + 4 > size) return false;
    const uint64_t sections = ProfileLe32(profile + count_at);
    // Once the whole offset table is known to fit, ProfileReadSection can index it without a
    // bounds check of its own.
    if (count_at + 4 + 4 * sections > size) return false;
    // The output is written only after every check has passed. The narrowing loses nothing,
    // because the device count came from 32 bits and the other two values are bounded by size.
    t->DeviceCount = static_cast<uint32_t>(devices);
    t->SectionCount = static_cast<uint32_t>(sections);
    t->SectionTableAt = static_cast<uint32_t>(count_at + 4);
    return true;
}

// One section: its offset, type and data size; false when its header or data leave the buffer.
struct ProfileSection {
    uint32_t At = 0;
    uint32_t Type = 0;
    uint32_t DataSize = 0;
};

// Needs tables that ProfileReadTables filled from this same buffer and size, and an index below
// SectionCount; neither is tested here. On failure the output is left as it was.
bool ProfileReadSection(const uint8_t* profile, uint32_t size, const ProfileTables& t, uint32_t index,
                        ProfileSection* s) {
    // The stored offset counts from the start of the profile, not from the section table.
    const uint64_t at = ProfileLe32(profile + t.SectionTableAt + 4 * index);
    // The header has to fit before its size field at offset 12 is read. The sums are 64-bit, so an
    // offset near 0xFFFFFFFF fails the test and does not wrap to a small value.
    if (at + kProfileSectionHeaderBytes > size) return false;
    const uint64_t data = ProfileLe32(profile + at + kProfileSectionSizeAt);
    if (at + kProfileSectionHeaderBytes + data > size) return false;
    s->At = static_cast<uint32_t>(at);
    s->Type = ProfileLe32(profile + at + kProfileSectionTypeAt);
    s->DataSize = static_cast<uint32_t>(data);
    return true;
}

// A command section's data holds its fixed fields and the data they name.
bool ProfileAqFits(const uint8_t* data, uint32_t data_size) {
    // The order matters: the length at offset 20 is read only once at least 22 bytes are known to
    // exist. A length of 10 then needs 32 bytes of section data; spare bytes after that are
    // accepted.
    return data_size >= kProfileAqDataAt &&
           kProfileAqDataAt + uint32_t{ProfileLe16(data + kProfileAqLengthAt)} <= data_size;
}

// Sends one write section (header and data) with 0x0270; on failure logs the section and the error
// offset and information of the last write that succeeded.
int32_t ProfileWriteSection(brak_hw* hw, uint8_t* profile, const ProfileSection& s, uint32_t index, uint32_t track_id,
                            uint32_t* last_offset, uint32_t* last_info) {
    const auto length = static_cast<uint16_t>(s.DataSize + kProfileSectionHeaderBytes);
    const int32_t status = brak_aq_write_flexpak(hw, profile + s.At, length, track_id, last_offset, last_info, nullptr);
    if (status != BRAK_SUCCESS)
        brak_debug_print(hw, kProfileLogMask, "Failed to write profile: section %d, offset %d, info %d\n",
                         static_cast<int>(index), static_cast<int>(*last_offset), static_cast<int>(*last_info));
    return status;
}

}  // namespace

// Sends one buffer to the firmware under a track id. The error outputs may be null, and they are
// set only when the command succeeds, so after a failure the caller still holds the values of its
// previous write.
int32_t brak_aq_write_flexpak(brak_hw* hw, void* buffer, uint16_t size, uint32_t track_id, uint32_t* error_offset,
                              uint32_t* error_info, brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_write_flexpak);
    // The command carries a buffer that the device reads. The list command below sets only the
    // buffer flag, because there the buffer is filled with the answer.
    desc.flags |= BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD;
    // A buffer of exactly BRAK_AQ_LARGE_BUF bytes does not get the large-buffer flag; one byte
    // more does.
    if (size > BRAK_AQ_LARGE_BUF) desc.flags |= BRAK_AQ_FLAG_LB;
    desc.datalen = size;
    // This parameter is used in both directions: it takes the track id out and is read back below
    // as the error information.
    brak_desc_set_param(&desc, BRAK_AQ_PARAM1, track_id);
    const int32_t status = brak_route_aq_command(hw, &desc, buffer, size, options);
    if (status == BRAK_SUCCESS) {
        if (error_offset != nullptr) *error_offset = brak_desc_param(&desc, BRAK_AQ_PARAM0);
        if (error_info != nullptr) *error_info = brak_desc_param(&desc, BRAK_AQ_PARAM1);
    }
    return status;
}

int32_t brak_aq_get_flexpak_list(brak_hw* hw, void* buffer, uint16_t size, uint8_t flags,
                                 brak_aq_send_options* options) {
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, brak_aqc_opc_get_flexpak_list);
    desc.flags |= BRAK_AQ_FLAG_BUF;
    if (size > BRAK_AQ_LARGE_BUF) desc.flags |= BRAK_AQ_FLAG_LB;
    desc.datalen = size;
    // The flags travel in the first parameter byte; the other parameters keep what the default
    // fill gave them.
    desc.params[0] = flags;
    return brak_route_aq_command(hw, &desc, buffer, size, options);
}

// Returns a pointer into the caller's package, not a copy, for the first segment of the wanted
// type. Null means either that there is no such segment or that the package is malformed.
uint8_t* brak_flexpak_find_segment(uint32_t segment_type, uint8_t* package, uint32_t package_size,
                                   uint32_t* segment_size) {
    if (package == nullptr || package_size < kProfilePackageTableAt) return nullptr;
    const uint64_t count = ProfileLe32(package + kProfilePackageCountAt);
    if (kProfilePackageTableAt + 4 * count > package_size) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = ProfileLe32(package + kProfilePackageTableAt + 4 * i);
        // An offset outside the package ends the search at once, even if a later entry would have
        // matched. Four bytes are enough here because only the type, the segment's first field, is
        // read.
        if (uint64_t{at} + 4 > package_size) return nullptr;
        if (ProfileLe32(package + at) == segment_type) {
            // This is the room up to the end of the package, not the segment's own length: a
            // segment at 200 in a package of 1000 bytes reports 800, even if another segment
            // follows it. It serves as the upper bound for later checks.
            if (segment_size != nullptr) *segment_size = package_size - at;
            return package + at;
        }
    }
    return nullptr;
}

// The result points at the section's 16-byte header inside the caller's buffer; the section's data
// starts after it.
uint8_t* brak_flexpak_find_section(uint32_t section_type, uint8_t* profile, uint32_t profile_size) {
    ProfileTables t;
    // The tables are read first because that call rejects a null or short buffer, which makes
    // reading the segment type at offset 0 possible.
    if (!ProfileReadTables(profile, profile_size, &t) || ProfileLe32(profile) != BRAK_FLEXPAK_SEGMENT_PROFILE)
        return nullptr;
    for (uint32_t i = 0; i < t.SectionCount; ++i) {
        ProfileSection s;
        if (!ProfileReadSection(profile, profile_size, t, i, &s)) return nullptr;
        if (s.Type == section_type) return profile + s.At;
    }
    return nullptr;
}

// Turns the section data back into an admin queue command and sends it. The data is changed on
// success, so the buffer must be writable.
int32_t brak_flexpak_exec_aq_section(brak_hw* hw, uint8_t* data, uint32_t data_size) {
    if (data == nullptr || !ProfileAqFits(data, data_size)) return BRAK_ERR_PARAM;
    const uint16_t opcode = ProfileLe16(data);
    const uint16_t length = ProfileLe16(data + kProfileAqLengthAt);
    brak_aq_desc desc{};
    brak_fill_dflt_direct_cmd_desc(&desc, opcode);
    // The section's flags are added to the default ones; a section can set flags but cannot clear
    // any.
    desc.flags |= ProfileLe16(data + 2);
    std::memcpy(desc.params, data + kProfileAqParamsAt, sizeof(desc.params));
    uint8_t* buffer = nullptr;
    // With a length of 0 the command goes out without a buffer: the pointer stays null and no
    // buffer flag is added here.
    if (length != 0) {
        desc.flags |= BRAK_AQ_FLAG_BUF | BRAK_AQ_FLAG_RD;
        if (length > BRAK_AQ_LARGE_BUF) desc.flags |= BRAK_AQ_FLAG_LB;
        desc.datalen = length;
        buffer = data + kProfileAqDataAt;
    }
    const int32_t status = brak_route_aq_command(hw, &desc, buffer, length, nullptr);
    if (status != BRAK_SUCCESS) {
        brak_debug_print(hw, kProfileLogMask, "unable to exec FLEXPAK AQ opcode %u, error %d\n", opcode, status);
        return status;
    }
    // The parameters the command returned replace those that were sent, so the section no longer
    // holds its original command. A failed command leaves the data unchanged.
    std::memcpy(data + kProfileAqParamsAt, desc.params, sizeof(desc.params));
    return BRAK_SUCCESS;
}

// Checks the whole profile without sending a command or changing the buffer, so the write and
// rollback functions can refuse it before the first section reaches the device. The rollback
// argument chooses which section types are forbidden.
int32_t brak_flexpak_validate_profile(brak_hw* hw, const uint8_t* profile, uint32_t profile_size, uint32_t track_id,
                                      bool rollback) {
    if (track_id == 0 || track_id == kProfileInvalidTrack) {
        brak_debug_print(hw, kProfileLogMask, "Invalid track_id\n");
        return BRAK_NOT_SUPPORTED;
    }
    ProfileTables t;
    if (!ProfileReadTables(profile, profile_size, &t)) {
        brak_debug_print(hw, kProfileLogMask, "FLEXPAK profile does not fit its buffer\n");
        return BRAK_ERR_PARAM;
    }
    // A profile that lists no devices is accepted for any device; otherwise one entry must match.
    if (t.DeviceCount != 0) {
        // Vendor id in the upper 16 bits, device id in the lower: vendor 0x1234 with device 0x5678
        // is looked up as 0x12345678.
        const uint32_t wanted = uint32_t{KOP_MAKER_VENDOR_ID} << 16 | hw->device_id;
        bool found = false;
        for (uint32_t i = 0; i < t.DeviceCount && !found; ++i)
            found = ProfileLe32(profile + kProfileDeviceTableAt + kProfileDeviceEntryBytes * i) == wanted;
        if (!found) {
            brak_debug_print(hw, kProfileLogMask, "Device doesn't support FLEXPAK\n");
            return BRAK_ERR_DEVICE_NOT_SUPPORTED;
        }
    }
    for (uint32_t i = 0; i < t.SectionCount; ++i) {
        ProfileSection s;
        // The section must be read before its type is tested, since that call fills it in. Command
        // sections also need their inner length checked, because it is separate from the section's
        // size.
        if (!ProfileReadSection(profile, profile_size, t, i, &s) ||
            (s.Type == BRAK_FLEXPAK_SECTION_AQ &&
             !ProfileAqFits(profile + s.At + kProfileSectionHeaderBytes, s.DataSize))) {
            brak_debug_print(hw, kProfileLogMask, "FLEXPAK profile does not fit its buffer\n");
            return BRAK_ERR_PARAM;
        }
        // Rollback accepts neither plain writes nor commands, run or not. Types not named in these
        // two tests pass in both modes.
        if (rollback && (s.Type == BRAK_FLEXPAK_SECTION_WRITE || s.Type == BRAK_FLEXPAK_SECTION_AQ ||
                         s.Type == BRAK_FLEXPAK_SECTION_AQ_DONE)) {
            brak_debug_print(hw, kProfileLogMask, "Not a roll-back package\n");
            return BRAK_NOT_SUPPORTED;
        }
        // A command section marked as done shows that this buffer has already been through
        // brak_flexpak_write_profile. Writing the profile again therefore needs a fresh copy of
        // it.
        if (!rollback && (s.Type == BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE || s.Type == BRAK_FLEXPAK_SECTION_AQ_DONE)) {
            brak_debug_print(hw, kProfileLogMask, "Not an original package\n");
            return BRAK_NOT_SUPPORTED;
        }
    }
    return BRAK_SUCCESS;
}

// Applies the sections in table order and stops at the first failure. Sections already applied
// stay applied, since nothing here undoes them, and the buffer is changed as command sections run.
int32_t brak_flexpak_write_profile(brak_hw* hw, uint8_t* profile, uint32_t profile_size, uint32_t track_id) {
    const int32_t valid = brak_flexpak_validate_profile(hw, profile, profile_size, track_id, false);
    if (valid != BRAK_SUCCESS) return valid;
    ProfileTables t;
    // The result is not tested because validation has just read the same tables from the same
    // buffer.
    ProfileReadTables(profile, profile_size, &t);
    // Kept across the loop so that a failure can report the last successful write; both are still
    // 0 if the first write fails.
    uint32_t last_offset = 0, last_info = 0;
    for (uint32_t i = 0; i < t.SectionCount; ++i) {
        ProfileSection s;
        ProfileReadSection(profile, profile_size, t, i, &s);
        if (s.Type == BRAK_FLEXPAK_SECTION_WRITE) {
            const int32_t status = ProfileWriteSection(hw, profile, s, i, track_id, &last_offset, &last_info);
            if (status != BRAK_SUCCESS) return status;
        } else if (s.Type == BRAK_FLEXPAK_SECTION_AQ) {
            uint8_t* data = profile + s.At + kProfileSectionHeaderBytes;
            const int32_t status = brak_flexpak_exec_aq_section(hw, data, s.DataSize);
            if (status != BRAK_SUCCESS) {
                brak_debug_print(hw, kProfileLogMask, "Failed to execute aq: section %d, opcode %u\n",
                                 static_cast<int>(i), ProfileLe16(data));
                return status;
            }
            // Marked only after the command succeeded. The mark makes validation refuse this
            // buffer from then on, both for writing and for rollback.
            ProfilePut32(profile + s.At + kProfileSectionTypeAt, BRAK_FLEXPAK_SECTION_AQ_DONE);
        }
    }
    return BRAK_SUCCESS;
}

int32_t brak_flexpak_rollback_profile(brak_hw* hw, uint8_t* profile, uint32_t profile_size, uint32_t track_id) {
    const int32_t valid = brak_flexpak_validate_profile(hw, profile, profile_size, track_id, true);
    if (valid != BRAK_SUCCESS) return valid;
    ProfileTables t;
    ProfileReadTables(profile, profile_size, &t);
    uint32_t last_offset = 0, last_info = 0;
    // Goes from the last section to the first, so that later writes are undone before earlier
    // ones. The test comes before the decrement, so the unsigned index never wraps inside the
    // body: three sections give 2, 1, 0 and none gives no pass.
    for (uint32_t i = t.SectionCount; i-- > 0;) {
        ProfileSection s;
        ProfileReadSection(profile, profile_size, t, i, &s);
        if (s.Type != BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE) continue;
        const int32_t status = ProfileWriteSection(hw, profile, s, i, track_id, &last_offset, &last_info);
        if (status != BRAK_SUCCESS) return status;
    }
    return BRAK_SUCCESS;
}

// Builds an information section in the caller's buffer, which must hold BRAK_FLEXPAK_INFO_SIZE
// bytes, and sends it like any other write. The profile is only read, and only its version and
// name are used.
int32_t brak_flexpak_add_profile_info(brak_hw* hw, const uint8_t* profile, uint32_t profile_size, uint8_t* info,
                                      uint32_t track_id) {
    if (profile == nullptr || info == nullptr || profile_size < kProfileNameAt + kProfileNameBytes)
        return BRAK_ERR_PARAM;
    ProfilePut16(info, 1);
    ProfilePut16(info + 2, BRAK_FLEXPAK_INFO_SIZE);
    ProfilePut32(info + 4, BRAK_FLEXPAK_SECTION_INFO);
    ProfilePut32(info + 8, kProfileSectionHeaderBytes);
    // The size field counts the data alone, without the 16 header bytes, as ProfileReadSection
    // expects of any section.
    ProfilePut32(info + 12, BRAK_FLEXPAK_INFO_SIZE - kProfileSectionHeaderBytes);
    ProfilePut32(info + 16, track_id);
    // Copied as raw bytes, since the version has the same byte order in both places.
    std::memcpy(info + 20, profile + kProfileVersionAt, 4);
    info[24] = 1;  // add
    std::memcpy(info + 32, profile + kProfileNameAt, kProfileNameBytes);
    // Received but not passed on; the caller learns only the status.
    uint32_t error_offset = 0, error_info = 0;
    return brak_aq_write_flexpak(hw, info, BRAK_FLEXPAK_INFO_SIZE, track_id, &error_offset, &error_info, nullptr);
}
