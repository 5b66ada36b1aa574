// A builder of the 100G adapter's loadable packet-processing packages for the tests, written from
// the package layout (emu/devices/halv/halvpkglayout.h, shared with the emulated firmware): a header
// with format version 1.0.0.0 and its segment offsets; device segments (0x10, 0x17) with device and
// NVM tables and buffer tables; signing segments (0x1001) with their own buffers; a run-time
// configuration segment (0x20); configuration buffers and the metadata buffers after them; and the
// section records (package metadata, pipeline tables of every block, field vectors, labels, boost
// TCAM entries, parser metadata initialisation). Every count, offset and size can be overridden to
// make a damaged package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/halv/halvpkglayout.h"

namespace halvpkgtest {

using emu::halvpkg::BlockSection;

struct Version {
    uint8_t Major = 0, Minor = 0, Update = 0, Draft = 0;
};

// One section: its type and data bytes. Offset and size are laid out by the builder (4-byte aligned,
// after the section table) unless overridden.
struct Section {
    uint32_t Type = 0;
    std::vector<uint8_t> Data;
    std::optional<uint16_t> Offset;  // the section entry's offset field as written, and where the data goes
    std::optional<uint16_t> Size;    // the section entry's size field as written
};

// One 4,096-byte buffer.
struct Buffer {
    std::vector<Section> Sections;
    std::optional<uint16_t> SectionCount;  // the header's count as written
    std::optional<uint16_t> DataEnd;       // the header's data end as written
    // Raw bytes instead of sections (signature data); padded with zero bytes to 4,096.
    std::optional<std::vector<uint8_t>> Raw;
    // Whether another section of `size` data bytes still fits (with its section entry).
    bool Fits(size_t size) const;
};

struct Segment {
    uint32_t Type = emu::halvpkg::kSegDevice;
    Version FormatVersion{1, 3, 0, 0};
    std::string Id = "halv test segment";
    // Device segments: the device and NVM tables (not interpreted).
    std::vector<uint64_t> DeviceTable;
    std::vector<uint32_t> NvmTable;
    // Signing segments: the device-segment type and signature type they apply to, the index of the
    // configuration segment in the package's offset list, and the buffers they cover.
    uint32_t SignSegId = emu::halvpkg::kSegDevice;
    uint32_t SignType = 1;
    uint32_t SignedSegIndex = 0;
    uint32_t SignedBufStart = 0;
    uint32_t SignedBufCount = 0;
    // Configuration buffers, then the metadata buffers (their first section's type has bit 31).
    std::vector<Buffer> Buffers;
    std::vector<Buffer> MetadataBuffers;
    // Damage: the fields as written.
    std::optional<uint32_t> Size;
    std::optional<uint32_t> BufCount;
    std::optional<uint32_t> DeviceTableCount;
    std::optional<uint32_t> NvmTableCount;

    // Appends a section to the last configuration buffer, or to a new one when it does not fit.
    Segment& Add(uint32_t type, std::vector<uint8_t> data);
    // The same for the metadata buffers.
    Segment& AddMetadata(uint32_t type, std::vector<uint8_t> data);
};

// Where the builder put things, in bytes from the start of the image.
struct Layout {
    std::vector<uint32_t> SegmentOffsets;
    // Per segment, the offset of its buffer table (0 when it has none) and of each buffer.
    std::vector<uint32_t> BufferTables;
    std::vector<std::vector<uint32_t>> BufferOffsets;
};

struct Package {
    Version FormatVersion{1, 0, 0, 0};
    std::vector<Segment> Segments;
    std::optional<uint32_t> SegCount;  // the header's count as written

    std::vector<uint8_t> Build(Layout* layout = nullptr) const;
};

// ---- section data ----

// Package metadata (type 1): version and name (28 bytes, zero padded).
std::vector<uint8_t> Metadata(Version version, const std::string& name);
// Labels: u16 count (or the given count) and 66-byte labels {value, name}.
std::vector<uint8_t> Labels(const std::vector<std::pair<uint16_t, std::string>>& labels,
                            std::optional<uint16_t> count = std::nullopt);
// A field-vector word.
struct FvWord {
    uint8_t Protocol = emu::halvpkg::kFvUnusedProtocol;
    uint16_t Offset = emu::halvpkg::kFvUnusedOffset;
};
using FieldVector = std::vector<FvWord>;  // missing words are unused words
// Field vectors of `words` words each: u16 count (or the given count), u16 base offset, vectors.
std::vector<uint8_t> FieldVectors(uint16_t base, const std::vector<FieldVector>& vectors, uint32_t words,
                                  std::optional<uint16_t> count = std::nullopt);
// XLT1 / profile redirection: u16 count, u16 offset, count bytes.
std::vector<uint8_t> ByteTable(uint16_t offset, const std::vector<uint8_t>& values,
                               std::optional<uint16_t> count = std::nullopt);
// XLT2: u16 count, u16 offset, count u16.
std::vector<uint8_t> WordTable(uint16_t offset, const std::vector<uint16_t>& values,
                               std::optional<uint16_t> count = std::nullopt);
// Profile-ID TCAM: u16 count, 13-byte entries {u16 address, 10 key bytes, profile ID}.
struct ProfTcamEntry {
    uint16_t Address = 0;
    std::array<uint8_t, 10> Key{};
    uint8_t ProfileId = 0;
};
std::vector<uint8_t> ProfTcam(const std::vector<ProfTcamEntry>& entries, std::optional<uint16_t> count = std::nullopt);
// A boost TCAM entry (88 bytes): its address and a recognisable filling of the rest (byte i is
// i + address, the destination-port key and its inverse 0).
std::array<uint8_t, emu::halvpkg::kBoostEntryBytes> BoostEntry(uint16_t address);
// Boost TCAM (56 or 66): u16 count, u16 reserved, entries.
std::vector<uint8_t> BoostTcam(const std::vector<std::array<uint8_t, emu::halvpkg::kBoostEntryBytes>>& entries,
                               std::optional<uint16_t> count = std::nullopt);
// Parser metadata initialisation (58): u16 count, u16 offset, 24-byte entries; entry 0 has bit 183
// (double VLAN supported) as given.
std::vector<uint8_t> MetaInit(bool double_vlan, uint16_t entries = 1);

// ---- whole packages ----

// The section type of the 5-layer transmit topology in a run-time configuration segment.
constexpr uint32_t kSidTxTopology = 0x10;
// A run-time configuration segment (0x20) whose first buffer holds the topology section.
Segment RunTimeSegment(std::vector<uint8_t> topology);

struct StandardOptions {
    uint32_t SegmentType = emu::halvpkg::kSegDevice;
    Version SegmentVersion{1, 3, 0, 0};
    Version PackageVersion{1, 3, 30, 0};
    std::string Name = "HALV OS Default Package";
    uint32_t PfCount = 4;     // tunnel labels "TNL_VXLAN_PF<n>" and "TNL_GENEVE_PF<n>" for n below this
    bool DoubleVlan = false;  // bit 183 of the parser metadata initialisation
    bool RunTimeSegment = false;
    // The switch block's advanced-rule profiles (AdvancedRuleVectors) after its vectors 0-2.
    bool AdvancedRules = false;
    // The run-time segment's 5-layer transmit topology (its section of type 0x10).
    std::vector<uint8_t> Topology = std::vector<uint8_t>(64, 0x5A);
};
// The switch block's profiles for advanced rules, at profile indexes 3 and 4 after the standard
// vectors 0-2 (48 words each): profile 3 without a tunnel (outer MAC, outer ethertype, outer IPv4
// and IPv6, inner TCP and UDP, SCTP, the flag words 40 and 42, the outer VLAN tag), profile 4 a UDP tunnel
// (outer UDP destination port first, then the tunnel header, inner MAC and IPv4, TCP, the flag
// words). Their unused words are free for recipe results.
std::vector<FieldVector> AdvancedRuleVectors();
// A sound package: one device segment whose first buffer holds the metadata; one small section of
// each pipeline table of every block (XLT1, XLT2, profile-ID TCAM, redirection, field vectors; the
// switch block's field vectors at base 0, vectors 0-2 used); the parser metadata initialisation;
// boost TCAM sections 56 and 66 (addresses 100 + 2n for VXLAN, 101 + 2n for GENEVE of PF n); and
// one metadata buffer with the receive parser's labels (the tunnel labels, value = boost address).
Package StandardPackage(const StandardOptions& options = {});
// The same with signing segments: for each (segment ID, signature type), a signing segment that
// covers every configuration buffer of the device segment at index 0, with one buffer of
// signature data.
Package SignedPackage(const std::vector<std::pair<uint32_t, uint32_t>>& signers, const StandardOptions& options = {});

// The image bytes of a 4,096-byte buffer built alone (e.g. to check a buffer reader).
std::vector<uint8_t> BufferBytes(const Buffer& buffer);

// ---- RSS profiles (pipeline block 3) ----
// Block 3's packet-type groups as the RSS tests use them: packet type p in group p for p 1-255,
// packet types 0 and 256-1023 in group 0 (an XLT1 table of 1,024 entries from packet type 0).
std::vector<uint8_t> RssPtypeGroups();
// A block-3 field vector laid out as the RSS code builds its sequences: the given words from the
// top of the 24-word vector down, the rest unused.
FieldVector RssFieldVector(const std::vector<FvWord>& words);

}  // namespace halvpkgtest
