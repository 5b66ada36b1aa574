// The layout of the 100G adapter's loadable packet-processing package, as the emulated firmware
// reads what it is sent and as the tests' package builder writes images: headers, segments, buffer
// tables, 4,096-byte buffers of sections, the section types and the records inside sections, and the
// package-information list of admin command 0x0C43. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu::halvpkg {

// ---- image ----

constexpr uint32_t kHeaderBytes = 8;  // format version, segment count; then the segment offsets
constexpr uint32_t kSegmentHeaderBytes = 44;
constexpr uint32_t kSegmentIdBytes = 32;
constexpr uint32_t kBufferBytes = 4096;

// Segment types.
constexpr uint32_t kSegDevice = 0x10;     // controllers of every MAC type but 3
constexpr uint32_t kSegDeviceMt3 = 0x17;  // controllers of MAC type 3
constexpr uint32_t kSegRunTime = 0x20;
constexpr uint32_t kSegSigning = 0x1001;

// Device segment: the device-table count at 44, 8-byte entries; the NVM-table count, 4-byte
// entries; then the buffer table (a count and the buffers).
constexpr uint32_t kDeviceTableCount = 44;
constexpr uint32_t kDeviceEntryBytes = 8;
constexpr uint32_t kNvmEntryBytes = 4;

// Signing segment fields and its own buffer table.
constexpr uint32_t kSignSegId = 44;
constexpr uint32_t kSignType = 48;
constexpr uint32_t kSignSegIndex = 52;
constexpr uint32_t kSignBufStart = 56;
constexpr uint32_t kSignBufCount = 60;
constexpr uint32_t kSignBufferTable = 108;

// Run-time configuration segment: 8 reserved bytes, then its buffer table.
constexpr uint32_t kRunTimeBufferTable = 52;

// ---- buffers and sections ----

constexpr uint32_t kBufferHeaderBytes = 4;  // section count, data end
constexpr uint32_t kSectionEntryBytes = 8;  // type, offset, size
constexpr uint32_t kMaxSections = 511;
constexpr uint32_t kMinDataEnd = 12;
constexpr uint32_t kMaxSectionSize = 4084;
constexpr uint32_t kMetadataBufferFlag = 0x80000000;  // bit 31 of a buffer's first section type

// Section types.
constexpr uint32_t kSidMetadata = 1;
constexpr uint32_t kSidSwitchFieldVectors = 16;
constexpr uint32_t kSidBoostTcam = 56;
constexpr uint32_t kSidBoostTcam2 = 66;
constexpr uint32_t kSidMetaInit = 58;
constexpr uint32_t kSidLabelsFirst = 0x80000010;
constexpr uint32_t kSidRxParserLabels = 0x80000018;
constexpr uint32_t kSidLabelsLast = 0x80000038;

// Pipeline blocks: base section types 10, 20, 30, 40 and 80; the tables at base + 2 ... + 6.
constexpr uint32_t kBlocks = 5;
constexpr uint32_t kBlockBase[kBlocks] = {10, 20, 30, 40, 80};
constexpr uint32_t kXlt1 = 2, kXlt2 = 3, kProfTcam = 4, kProfRedir = 5, kFieldVectors = 6;
constexpr uint32_t kBlockFvWords[kBlocks] = {48, 32, 24, 24, 24};
constexpr uint32_t BlockSection(uint32_t block, uint32_t table) { return kBlockBase[block] + table; }

// Records inside sections.
constexpr uint32_t kMetadataBytes = 32;  // version, 28-byte name
constexpr uint32_t kMetadataNameBytes = 28;
constexpr uint32_t kLabelBytes = 66;  // u16 value, 64-byte name
constexpr uint32_t kLabelNameBytes = 64;
constexpr uint32_t kFvWordBytes = 4;  // protocol, u16 offset, reserved
constexpr uint8_t kFvUnusedProtocol = 0xFF;
constexpr uint16_t kFvUnusedOffset = 0x1FF;
constexpr uint32_t kProfTcamEntryBytes = 13;  // u16 address, 10 key bytes, profile ID
constexpr uint32_t kBoostEntryBytes = 88;
constexpr uint32_t kBoostDstPortKey = 19;     // entry bytes of the destination-port key
constexpr uint32_t kBoostDstPortKeyInv = 39;  // and of its inverse
constexpr uint32_t kMetaInitEntryBytes = 24;
constexpr uint32_t kMetaInitDvmBit = 183;

// ---- admin commands ----

constexpr uint16_t kOpDownload = 0x0C40;
constexpr uint16_t kOpUploadSection = 0x0C41;
constexpr uint16_t kOpUpdate = 0x0C42;
constexpr uint16_t kOpPackageList = 0x0C43;
constexpr uint8_t kLastBuffer = 0x01;  // descriptor byte 16

// Package list (answer of 0x0C43): a u32 count and four 40-byte entries.
constexpr uint32_t kListBytes = 164;
constexpr uint32_t kListEntries = 4;
constexpr uint32_t kListEntryBytes = 40;
constexpr uint32_t kListVersion = 0, kListName = 4, kListTrackId = 32, kListInNvm = 36, kListActive = 37,
                   kListActiveAtBoot = 38, kListModified = 39;

// ---- little-endian access ----

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first section of a type in a 4,096-byte buffer whose header is sound and whose section lies
// inside the buffer: its offset and size; false otherwise.
inline bool FindSection(const uint8_t* buffer, uint32_t type, uint32_t* offset, uint32_t* size) {
    const uint32_t count = Get16(buffer), end = Get16(buffer + 2);
    if (count == 0 || count > kMaxSections || end < kMinDataEnd || end > kBufferBytes) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = buffer + kBufferHeaderBytes + i * kSectionEntryBytes;
        const uint32_t at = Get16(entry + 4), length = Get16(entry + 6);
        if (Get32(entry) != type || at < kMinDataEnd || length == 0 || at + length > kBufferBytes) continue;
        *offset = at;
        *size = length;
        return true;
    }
    return false;
}

}  // namespace emu::halvpkg
