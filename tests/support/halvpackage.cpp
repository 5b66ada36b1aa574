/*
 * Turns a tree of packages, segments, buffers and sections into image bytes, and supplies section
 * data and ready-made packages to fill that tree. The section helpers return byte vectors,
 * Segment::Add packs them into buffers, and Package::Build writes everything in one pass, going
 * back to fill in offsets and sizes once they are known. PlaceSections holds the layout rule for
 * both the fit check and the writer, so the two agree on where data lands. An override replaces a
 * written field and leaves the rest of the layout alone, except that a section's Offset also moves
 * its data.
 */
#include "support/halvpackage.h"

#include <algorithm>
#include <cstring>

namespace halvpkgtest {

namespace pl = emu::halvpkg;

namespace {

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
uint32_t AlignUp4(uint32_t value) { return (value + 3) & ~3u; }

// The data offsets the builder gives a buffer's sections: 4-byte aligned, after the section table.
std::vector<uint32_t> PlaceSections(const std::vector<Section>& sections, uint32_t* end) {
    // Offsets count from the start of the buffer. If the section table ends at 20, sections of 5
    // and 8 bytes go to 20 and 28, and the end is 36. Neither the offsets nor the end are capped
    // at the buffer size; the callers compare or cut.
    std::vector<uint32_t> offsets;
    uint32_t at = pl::kBufferHeaderBytes + static_cast<uint32_t>(sections.size()) * pl::kSectionEntryBytes;
    for (const Section& section : sections) {
        at = AlignUp4(at);
        offsets.push_back(at);
        at += static_cast<uint32_t>(section.Data.size());
    }
    *end = at;
    return offsets;
}

void PutVersion(uint8_t* p, Version v) {
    p[0] = v.Major;
    p[1] = v.Minor;
    p[2] = v.Update;
    p[3] = v.Draft;
}

void AppendBuffer(std::vector<uint8_t>& image, const Buffer& buffer) {
    std::vector<uint8_t> bytes = BufferBytes(buffer);
    image.insert(image.end(), bytes.begin(), bytes.end());
}

void Append32(std::vector<uint8_t>& image, uint32_t value) {
    uint8_t bytes[4];
    pl::Put32(bytes, value);
    image.insert(image.end(), bytes, bytes + 4);
}

// Adds a section to the last buffer of a list, or to a new buffer when it does not fit.
void AddTo(std::vector<Buffer>& buffers, uint32_t type, std::vector<uint8_t> data) {
    // Only the last buffer is tried, so sections keep the order in which they were added and gaps
    // in earlier buffers stay unused. A section too large for an empty buffer still gets a new
    // one, and BufferBytes cuts it at the end.
    if (buffers.empty() || !buffers.back().Fits(data.size())) buffers.emplace_back();
    buffers.back().Sections.push_back(Section{type, std::move(data), std::nullopt, std::nullopt});
}

}  // namespace

// Lays out a copy of the sections with a trial one appended, so the extra table entry and the
// alignment gaps are counted as well. The trial's type has no influence, and overridden offsets
// are ignored. An end exactly at kBufferBytes still fits.
bool Buffer::Fits(size_t size) const {
    std::vector<Section> more = Sections;
    more.push_back(Section{1, std::vector<uint8_t>(size), std::nullopt, std::nullopt});
    uint32_t end = 0;
    PlaceSections(more, &end);
    return end <= pl::kBufferBytes;
}

// Returns the segment itself, so that calls can be chained.
Segment& Segment::Add(uint32_t type, std::vector<uint8_t> data) {
    AddTo(Buffers, type, std::move(data));
    return *this;
}

Segment& Segment::AddMetadata(uint32_t type, std::vector<uint8_t> data) {
    AddTo(MetadataBuffers, type, std::move(data));
    return *this;
}

std::vector<uint8_t> BufferBytes(const Buffer& buffer) {
    std::vector<uint8_t> bytes(pl::kBufferBytes, 0);
    // Raw takes precedence: sections and the header overrides are then ignored, and raw data
    // longer than the buffer is cut.
    if (buffer.Raw) {
        std::copy_n(buffer.Raw->begin(), std::min<size_t>(buffer.Raw->size(), pl::kBufferBytes), bytes.begin());
        return bytes;
    }
    uint32_t end = 0;
    std::vector<uint32_t> offsets = PlaceSections(buffer.Sections, &end);
    pl::Put16(&bytes[0], buffer.SectionCount.value_or(static_cast<uint16_t>(buffer.Sections.size())));
    // Without an override, the end of an overfull buffer is written as kBufferBytes rather than
    // the larger computed value.
    pl::Put16(&bytes[2], buffer.DataEnd.value_or(static_cast<uint16_t>(std::min<uint32_t>(end, pl::kBufferBytes))));
    for (size_t i = 0; i < buffer.Sections.size(); ++i) {
        const Section& section = buffer.Sections[i];
        uint8_t* entry = &bytes[pl::kBufferHeaderBytes + i * pl::kSectionEntryBytes];
        if (entry + pl::kSectionEntryBytes > bytes.data() + bytes.size()) break;
        pl::Put32(entry, section.Type);
        // The same value is written to the entry and used for the copy, so an overridden offset
        // can place data over the header or over another section.
        const uint32_t at = section.Offset.value_or(static_cast<uint16_t>(offsets[i]));
        pl::Put16(entry + 4, static_cast<uint16_t>(at));
        pl::Put16(entry + 6, section.Size.value_or(static_cast<uint16_t>(section.Data.size())));
        // Copies the real data, whatever an overridden Size claims, and drops bytes beyond the end
        // of the buffer.
        for (size_t b = 0; b < section.Data.size() && at + b < pl::kBufferBytes; ++b) bytes[at + b] = section.Data[b];
    }
    return bytes;
}

// The image grows while it is written and may move in memory, so fields are addressed by offset
// and no pointer is kept across an append. Overridden counts and sizes change the written numbers
// only; the real tables and buffers are still appended in full.
std::vector<uint8_t> Package::Build(Layout* layout) const {
    Layout placed;
    // One 32-bit slot per segment follows the package header and is filled when that segment
    // starts. Three segments therefore put the first one at kHeaderBytes + 12.
    std::vector<uint8_t> image(pl::kHeaderBytes + 4 * Segments.size(), 0);
    PutVersion(&image[0], FormatVersion);
    pl::Put32(&image[4], SegCount.value_or(static_cast<uint32_t>(Segments.size())));
    for (size_t s = 0; s < Segments.size(); ++s) {
        const Segment& seg = Segments[s];
        const uint32_t start = static_cast<uint32_t>(image.size());
        placed.SegmentOffsets.push_back(start);
        pl::Put32(&image[pl::kHeaderBytes + 4 * s], start);
        image.resize(start + pl::kSegmentHeaderBytes, 0);
        pl::Put32(&image[start], seg.Type);
        PutVersion(&image[start + 4], seg.FormatVersion);
        // Copying at most kSegmentIdBytes - 1 bytes leaves the last byte of the ID field at its
        // zero fill.
        std::memcpy(&image[start + 12], seg.Id.data(), std::min<size_t>(seg.Id.size(), pl::kSegmentIdBytes - 1));
        // The segment kinds differ in what stands between the segment header and the buffer table.
        // Signing and run-time segments are zero padded up to a fixed table offset; in the other
        // kinds the table's place depends on the lengths of the device and NVM tables.
        if (seg.Type == pl::kSegSigning) {
            for (uint32_t v : {seg.SignSegId, seg.SignType, seg.SignedSegIndex, seg.SignedBufStart, seg.SignedBufCount})
                Append32(image, v);
            image.resize(start + pl::kSignBufferTable, 0);
        } else if (seg.Type == pl::kSegRunTime) {
            image.resize(start + pl::kRunTimeBufferTable, 0);
        } else {
            Append32(image, seg.DeviceTableCount.value_or(static_cast<uint32_t>(seg.DeviceTable.size())));
            for (uint64_t entry : seg.DeviceTable) {
                // The low half goes first: 0x0001000200030004 is written as 0x00030004, then
                // 0x00010002.
                Append32(image, static_cast<uint32_t>(entry));
                Append32(image, static_cast<uint32_t>(entry >> 32));
            }
            Append32(image, seg.NvmTableCount.value_or(static_cast<uint32_t>(seg.NvmTable.size())));
            for (uint32_t entry : seg.NvmTable) Append32(image, entry);
        }
        // This is the offset of the count word; the first buffer starts 4 bytes later.
        placed.BufferTables.push_back(static_cast<uint32_t>(image.size()));
        const uint32_t buffers = static_cast<uint32_t>(seg.Buffers.size() + seg.MetadataBuffers.size());
        Append32(image, seg.BufCount.value_or(buffers));
        placed.BufferOffsets.emplace_back();
        // Both lists share one count and one run of offsets, configuration buffers first. A
        // configuration buffer thus has the same index in the image as in Buffers, which the
        // signed ranges rely on.
        for (const auto* list : {&seg.Buffers, &seg.MetadataBuffers}) {
            for (const Buffer& buffer : *list) {
                placed.BufferOffsets.back().push_back(static_cast<uint32_t>(image.size()));
                AppendBuffer(image, buffer);
            }
        }
        // The size spans header, tables and buffers, so it can be written only after the last
        // buffer. The next segment starts right at this end.
        pl::Put32(&image[start + 8], seg.Size.value_or(static_cast<uint32_t>(image.size()) - start));
    }
    if (layout != nullptr) *layout = std::move(placed);
    return image;
}

// ---- section data ----

std::vector<uint8_t> Metadata(Version version, const std::string& name) {
    std::vector<uint8_t> data(pl::kMetadataBytes, 0);
    PutVersion(&data[0], version);
    // A name of kMetadataNameBytes or more fills the field and leaves no terminating zero.
    std::memcpy(&data[4], name.data(), std::min<size_t>(name.size(), pl::kMetadataNameBytes));
    return data;
}

// A given count changes only the leading word: a count of 5 with two labels announces three that
// are not there. Names longer than the field are cut.
std::vector<uint8_t> Labels(const std::vector<std::pair<uint16_t, std::string>>& labels,
                            std::optional<uint16_t> count) {
    std::vector<uint8_t> data(2 + labels.size() * pl::kLabelBytes, 0);
    pl::Put16(&data[0], count.value_or(static_cast<uint16_t>(labels.size())));
    for (size_t i = 0; i < labels.size(); ++i) {
        uint8_t* label = &data[2 + i * pl::kLabelBytes];
        pl::Put16(label, labels[i].first);
        std::memcpy(label + 2, labels[i].second.data(), std::min<size_t>(labels[i].second.size(), pl::kLabelNameBytes));
    }
    return data;
}

// Vectors are stored at a fixed stride of `words`: with 48 words, word 2 of vector 1 is word 50 of
// the data. Shorter vectors are filled up with unused words and longer ones are cut.
std::vector<uint8_t> FieldVectors(uint16_t base, const std::vector<FieldVector>& vectors, uint32_t words,
                                  std::optional<uint16_t> count) {
    std::vector<uint8_t> data(4 + vectors.size() * words * pl::kFvWordBytes, 0);
    pl::Put16(&data[0], count.value_or(static_cast<uint16_t>(vectors.size())));
    pl::Put16(&data[2], base);
    for (size_t v = 0; v < vectors.size(); ++v) {
        for (uint32_t w = 0; w < words; ++w) {
            FvWord word = w < vectors[v].size() ? vectors[v][w] : FvWord{};
            uint8_t* p = &data[4 + (v * words + w) * pl::kFvWordBytes];
            p[0] = word.Protocol;
            pl::Put16(p + 1, word.Offset);
        }
    }
    return data;
}

std::vector<uint8_t> ByteTable(uint16_t offset, const std::vector<uint8_t>& values, std::optional<uint16_t> count) {
    std::vector<uint8_t> data(4, 0);
    pl::Put16(&data[0], count.value_or(static_cast<uint16_t>(values.size())));
    pl::Put16(&data[2], offset);
    data.insert(data.end(), values.begin(), values.end());
    return data;
}

// The count is in values, not bytes: three values give a count of 3 and 10 bytes of data.
std::vector<uint8_t> WordTable(uint16_t offset, const std::vector<uint16_t>& values, std::optional<uint16_t> count) {
    std::vector<uint8_t> data(4 + 2 * values.size(), 0);
    pl::Put16(&data[0], count.value_or(static_cast<uint16_t>(values.size())));
    pl::Put16(&data[2], offset);
    for (size_t i = 0; i < values.size(); ++i) pl::Put16(&data[4 + 2 * i], values[i]);
    return data;
}

// Entries follow the count directly, without the second header word that the byte, word and boost
// tables have. The key takes bytes 2 to 11 of an entry and the profile ID byte 12.
std::vector<uint8_t> ProfTcam(const std::vector<ProfTcamEntry>& entries, std::optional<uint16_t> count) {
    std::vector<uint8_t> data(2 + entries.size() * pl::kProfTcamEntryBytes, 0);
    pl::Put16(&data[0], count.value_or(static_cast<uint16_t>(entries.size())));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* p = &data[2 + i * pl::kProfTcamEntryBytes];
        pl::Put16(p, entries[i].Address);
        std::copy(entries[i].Key.begin(), entries[i].Key.end(), p + 2);
        p[12] = entries[i].ProfileId;
    }
    return data;
}

std::array<uint8_t, pl::kBoostEntryBytes> BoostEntry(uint16_t address) {
    std::array<uint8_t, pl::kBoostEntryBytes> entry{};
    // The filling comes first because the fixed fields below overwrite parts of it. Values wrap at
    // 256: for address 200, i = 87 gives 287 - 256 = 31.
    for (uint32_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<uint8_t>(i + address);
    pl::Put16(&entry[0], address);
    pl::Put16(&entry[2], 0);
    pl::Put16(&entry[pl::kBoostDstPortKey], 0);
    pl::Put16(&entry[pl::kBoostDstPortKeyInv], 0);
    return entry;
}

std::vector<uint8_t> BoostTcam(const std::vector<std::array<uint8_t, pl::kBoostEntryBytes>>& entries,
                               std::optional<uint16_t> count) {
    std::vector<uint8_t> data(4, 0);
    pl::Put16(&data[0], count.value_or(static_cast<uint16_t>(entries.size())));
    for (const auto& entry : entries) data.insert(data.end(), entry.begin(), entry.end());
    return data;
}

std::vector<uint8_t> MetaInit(bool double_vlan, uint16_t entries) {
    std::vector<uint8_t> data(4 + entries * pl::kMetaInitEntryBytes, 0);
    pl::Put16(&data[0], entries);
    pl::Put16(&data[2], 0);
    // Bit 183 is bit 7 of byte 22 in entry 0, so 0x80 is set in data[26]. With no entries there is
    // no place for it, and the flag is ignored.
    if (double_vlan && entries > 0)
        data[4 + pl::kMetaInitDvmBit / 8] |= static_cast<uint8_t>(1u << (pl::kMetaInitDvmBit % 8));
    return data;
}

// ---- whole packages ----

Segment RunTimeSegment(std::vector<uint8_t> topology) {
    // Build writes no device or NVM table for this type, so those members are left empty.
    Segment run_time;
    run_time.Type = pl::kSegRunTime;
    run_time.Id = "run time";
    run_time.Add(kSidTxTopology, std::move(topology));
    return run_time;
}

// The first vector has 38 words and the second 28, so in a 48-word block FieldVectors adds 10 and
// 20 unused ones. Words added here reduce the room for recipe results.
std::vector<FieldVector> AdvancedRuleVectors() {
    // Word 0 stands for the switch-ID word every recipe compares.
    FieldVector plain = {{0x00, 0}};
    for (uint16_t off = 0; off <= 12; off += 2) plain.push_back({0x01, off});  // outer MAC
    plain.push_back({0x09, 0});                                                // outer ethertype
    // Each offset step of 2 is one 16-bit word: 0 to 18 gives ten words, the 20 bytes of an IPv4
    // header without options.
    for (uint16_t off = 0; off <= 18; off += 2) plain.push_back({0x20, off});  // outer IPv4
    for (uint16_t off = 0; off <= 18; off += 2) plain.push_back({0x28, off});  // outer IPv6 (first half)
    plain.push_back({0x31, 0});  // TCP ports
    plain.push_back({0x31, 2});
    plain.push_back({0x35, 0});  // UDP ports
    plain.push_back({0x35, 2});
    plain.push_back({0x60, 0});  // SCTP ports
    plain.push_back({0x60, 2});
    plain.push_back({0xFF, 40});  // flag words
    plain.push_back({0xFF, 42});
    plain.push_back({0x11, 2});  // outer VLAN tag
    FieldVector udp_tunnel = {{0x00, 0}, {0x34, 12}, {0x34, 2}};  // the tunnel class, outer UDP destination port
    for (uint16_t off = 8; off <= 14; off += 2) udp_tunnel.push_back({0x34, off});  // tunnel header
    for (uint16_t off = 0; off <= 12; off += 2) udp_tunnel.push_back({0x04, off});  // inner MAC
    for (uint16_t off = 0; off <= 18; off += 2) udp_tunnel.push_back({0x21, off});  // inner IPv4
    udp_tunnel.push_back({0x31, 0});
    udp_tunnel.push_back({0x31, 2});
    udp_tunnel.push_back({0xFF, 40});
    udp_tunnel.push_back({0xFF, 42});
    return {plain, udp_tunnel};
}

Package StandardPackage(const StandardOptions& options) {
    Segment seg;
    seg.Type = options.SegmentType;
    seg.FormatVersion = options.SegmentVersion;
    seg.DeviceTable = {0x0001000200030004ull, 0x0005000600070008ull};
    seg.NvmTable = {0x11223344};
    // Has to be the first section added, or the metadata would not stand at the start of the first
    // buffer.
    seg.Add(pl::kSidMetadata, Metadata(options.PackageVersion, options.Name));
    for (uint32_t block = 0; block < pl::kBlocks; ++block) {
        const uint32_t fvw = pl::kBlockFvWords[block];
        std::vector<uint8_t> groups(16);
        // The 16 entries cycle through groups 0 to 3.
        for (uint32_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<uint8_t>(i % 4);
        seg.Add(BlockSection(block, pl::kXlt1), ByteTable(0, groups));
        seg.Add(BlockSection(block, pl::kXlt2), WordTable(0, {0, 0, 0, 0}));
        ProfTcamEntry tcam;
        tcam.Address = 0;
        tcam.Key = {0xFF, 0xFF, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF};
        tcam.ProfileId = 1;
        seg.Add(BlockSection(block, pl::kProfTcam), ProfTcam({tcam}));
        seg.Add(BlockSection(block, pl::kProfRedir), ByteTable(0, {0, 1, 2, 3}));
        std::vector<FieldVector> vectors = {
            FieldVector{},                            // profile 0: unused
            FieldVector{{1, 0}, {32, 12}, {32, 16}},  // profile 1: a plain profile
            FieldVector{{1, 0}, {52, 12}, {64, 0}},   // profile 2: a UDP tunnel
        };
        // A vector's position is its profile index, so anything inserted ahead of these shifts
        // both of them.
        if (options.AdvancedRules && block == 0) {
            for (FieldVector& v : AdvancedRuleVectors()) vectors.push_back(std::move(v));
        }
        seg.Add(BlockSection(block, pl::kFieldVectors), FieldVectors(0, vectors, fvw));
    }
    seg.Add(pl::kSidMetaInit, MetaInit(options.DoubleVlan));
    std::vector<std::array<uint8_t, pl::kBoostEntryBytes>> boost;
    // This label has no entry in the boost list, whose addresses start at 100.
    std::vector<std::pair<uint16_t, std::string>> labels = {{7, "PARSER_START"}};
    for (uint32_t pf = 0; pf < options.PfCount; ++pf) {
        // Each PF takes an even and an odd address: PF 0 gets 100 and 101, PF 1 gets 102 and 103.
        // The same number goes into the boost entry and its label, which ties the tunnel name to
        // the entry.
        const uint16_t vxlan = static_cast<uint16_t>(100 + 2 * pf), geneve = static_cast<uint16_t>(101 + 2 * pf);
        boost.push_back(BoostEntry(vxlan));
        boost.push_back(BoostEntry(geneve));
        labels.emplace_back(vxlan, "TNL_VXLAN_PF" + std::to_string(pf));
        labels.emplace_back(geneve, "TNL_GENEVE_PF" + std::to_string(pf));
    }
    seg.Add(pl::kSidBoostTcam, BoostTcam(boost));
    seg.Add(pl::kSidBoostTcam2, BoostTcam(boost));
    // Keeping the labels in the metadata list leaves them outside the range that SignedPackage
    // covers, since it counts Buffers only.
    seg.AddMetadata(pl::kSidRxParserLabels, Labels(labels));

    Package package;
    package.Segments.push_back(std::move(seg));
    // Appended after the device segment, which must stay at index 0 for SignedPackage.
    if (options.RunTimeSegment) package.Segments.push_back(RunTimeSegment(options.Topology));
    return package;
}

Package SignedPackage(const std::vector<std::pair<uint32_t, uint32_t>>& signers, const StandardOptions& options) {
    Package package = StandardPackage(options);
    // Counts the configuration buffers of the finished device segment, so the options must be
    // applied before this point. Every signer gets the same range.
    const uint32_t covered = static_cast<uint32_t>(package.Segments[0].Buffers.size());
    for (const auto& [seg_id, sign_type] : signers) {
        Segment sign;
        sign.Type = pl::kSegSigning;
        sign.Id = "signature";
        sign.SignSegId = seg_id;
        sign.SignType = sign_type;
        sign.SignedSegIndex = 0;
        sign.SignedBufStart = 0;
        sign.SignedBufCount = covered;
        // The filling depends on the signature type: type 1 gives bytes of 0x51, type 2 bytes of
        // 0x52.
        Buffer signature;
        // Signature bytes whose "first section type" has bit 31 clear: not a metadata buffer.
        signature.Raw = std::vector<uint8_t>(pl::kBufferBytes, static_cast<uint8_t>(0x50 | sign_type));
        sign.Buffers.push_back(std::move(signature));
        package.Segments.push_back(std::move(sign));
    }
    return package;
}

// ---- RSS profiles (pipeline block 3) ----

std::vector<uint8_t> RssPtypeGroups() {
    std::vector<uint8_t> groups(1024, 0);
    // Stops at 255, the highest group an 8-bit entry can hold; the remaining entries keep group 0.
    for (uint32_t p = 1; p < 256; ++p) groups[p] = static_cast<uint8_t>(p);
    return groups;
}

FieldVector RssFieldVector(const std::vector<FvWord>& words) {
    const uint32_t fvw = pl::kBlockFvWords[3];
    FieldVector vector(fvw);
    // In a 24-word vector, words[0] goes to index 23 and words[1] to index 22. Words beyond the
    // block's width are dropped.
    for (size_t i = 0; i < words.size() && i < fvw; ++i) vector[fvw - 1 - i] = words[i];
    return vector;
}

}  // namespace halvpkgtest
