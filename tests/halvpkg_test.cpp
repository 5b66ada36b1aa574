// The 100G shared code's packet-processing package: the image format and its verification, the
// walk over sections and entries (with damaged counts, offsets and sizes read only inside their
// image, as AddressSanitizer checks: every image lies in an allocation of exactly its size), the
// one-buffer packages built for updates, the switch field vectors, and loading packages into the
// emulated 100G adapter ("model=halv") with the firmware's package list, locks and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_flex_pipe.h"
#include "../adapters/module7/halv_flexpak.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "support/halvadapter.h"
#include "support/halvpackage.h"
#include "support/loglines.h"

namespace halvpkg_test {

namespace {

namespace hp = halvpkgtest;
namespace pl = emu::halvpkg;

// An image in an allocation of exactly its size.
class Image {
public:
    // The size is narrowed to 32 bits because the package functions take a uint32_t length; the
    // pointers that Data, Header and Seg give out are valid as long as this object lives.
    explicit Image(const std::vector<uint8_t>& bytes) : Size_(static_cast<uint32_t>(bytes.size())) {
        // An empty vector still gets one byte here while Size_ stays 0, the one case in which
        // allocation and size differ.
        Bytes_.reset(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), Bytes_.get());
    }
    uint8_t* Data() { return Bytes_.get(); }
    uint32_t Size() const { return Size_; }
    halv_pkg_hdr* Header() { return reinterpret_cast<halv_pkg_hdr*>(Bytes_.get()); }
    // The offset is not checked against Size_. Callers take it from the hp::Layout that Build
    // filled for the same image.
    halv_seg* Seg(uint32_t offset) { return reinterpret_cast<halv_seg*>(Bytes_.get() + offset); }

private:
    std::unique_ptr<uint8_t[]> Bytes_;
    uint32_t Size_;
};

// A package of one device segment holding the given configuration buffers.
hp::Package OneSegment(std::vector<hp::Buffer> buffers, std::vector<hp::Buffer> metadata = {}) {
    hp::Package package;
    // The segment's type, version and table counts keep the defaults of hp::Segment. In the built
    // image the metadata buffers follow the configuration buffers, which is the order the download
    // tests rely on.
    hp::Segment seg;
    seg.Buffers = std::move(buffers);
    seg.MetadataBuffers = std::move(metadata);
    package.Segments.push_back(std::move(seg));
    return package;
}

hp::Buffer BufferOf(std::vector<hp::Section> sections) {
    // SectionCount is left unset, so Build derives it from the sections; a test that wants a
    // damaged count sets it afterwards.
    hp::Buffer buffer;
    buffer.Sections = std::move(sections);
    return buffer;
}

// The two empty braces leave the section's offset and size unset, so Build works them out. Tests
// that need a damaged section entry overwrite them after this call.
hp::Section SectionOf(uint32_t type, std::vector<uint8_t> data) { return hp::Section{type, std::move(data), {}, {}}; }

// ---- verification ----

TEST(HalvPkgVerifyTest, RulesOfTheHeaderAndSegments) {
    const std::vector<uint8_t> sound = hp::StandardPackage().Build();
    // Copies the sound image, overwrites bytes from position at, and then cuts the copy to length;
    // a length of 0 keeps the full size. The overwritten range must lie inside the sound image,
    // since the copy does not grow.
    auto patched = [&](uint32_t at, std::vector<uint8_t> bytes, size_t length = 0) {
        std::vector<uint8_t> image = sound;
        std::copy(bytes.begin(), bytes.end(), image.begin() + at);
        if (length != 0) image.resize(length);
        return image;
    };
    auto le32 = [](uint32_t v) {
        std::vector<uint8_t> b(4);
        pl::Put32(b.data(), v);
        return b;
    };
    // One segment: header 12 bytes, the segment at 12.
    const uint32_t size = static_cast<uint32_t>(sound.size());
    // Each refused row misses a rule narrowly. Three segments need 8 + 3 x 4 = 20 bytes for the
    // offset table, and 16 are there. A segment 43 bytes before the end lacks one byte of its
    // 44-byte header. The size field sits at segment offset 8. The last two rows wrap in 32 bits:
    // 12 + 0xFFFFFFF8 gives 4 and 0xFFFFFFF0 + 44 gives 28, so a check by plain 32-bit addition
    // would accept them.
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
        int32_t Status;
    } cases[] = {
        {"sound", sound, HALV_SUCCESS},
        {"11 bytes", std::vector<uint8_t>(sound.begin(), sound.begin() + 11), HALV_PKG_INVALID},
        {"version 1.0.0.1", patched(0, {1, 0, 0, 1}), HALV_PKG_INVALID},
        {"version 2.0.0.0", patched(0, {2, 0, 0, 0}), HALV_PKG_INVALID},
        {"no segment", patched(4, le32(0)), HALV_PKG_INVALID},
        {"3 segments in 16 bytes", patched(4, le32(3), 16), HALV_PKG_INVALID},
        {"segment 43 bytes before the end", patched(8, le32(size - 43)), HALV_PKG_INVALID},
        {"size one beyond", patched(12 + 8, le32(size - 12 + 1)), HALV_PKG_INVALID},
        {"size exactly to the end", patched(12 + 8, le32(size - 12)), HALV_SUCCESS},
        {"size near 0xFFFFFFFF", patched(12 + 8, le32(0xFFFFFFF8)), HALV_PKG_INVALID},
        {"offset near 0xFFFFFFFF", patched(8, le32(0xFFFFFFF0)), HALV_PKG_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Image image(c.Bytes);
        EXPECT_EQ(halv_verify_pkg(image.Header(), image.Size()), c.Status);
    }
    // A null header must be refused before the length is believed: the 100 bytes claimed here do
    // not exist.
    EXPECT_EQ(halv_verify_pkg(nullptr, 100), HALV_PKG_INVALID);
}

TEST(HalvPkgVerifyTest, SegmentAtOffsetFortyFourBeforeTheEnd_OnlyItsOwnSizeDecides) {
    // A segment whose 44-byte header ends exactly at the image's end, with size 44.
    hp::Package package;
    hp::Segment seg;
    // 0x99 is neither of the segment types that MAC types map to (0x10 and 0x17), so success also
    // shows that verification does not judge a segment by its type.
    seg.Type = 0x99;
    package.Segments.push_back(seg);
    std::vector<uint8_t> bytes = package.Build();
    // Keeps the 12-byte package header and the 44-byte segment header and drops whatever Build
    // wrote after them. The size written next makes the segment end at 12 + 44 = 56, exactly the
    // image's size, which is the last legal position.
    bytes.resize(12 + 44);
    pl::Put32(&bytes[12 + 8], 44);
    Image image(bytes);
    EXPECT_EQ(halv_verify_pkg(image.Header(), image.Size()), HALV_SUCCESS);
}

// ---- lookups ----

TEST(HalvPkgLookupTest, SegmentAndSignatureTypeByMacType) {
    // Segment type and signature type are separate lookups. MAC type 5 shares segment 0x10 with
    // types 0, 1, 2 and 4 but needs signature type 2, so one value cannot be derived from the
    // other; type 3 differs in both.
    const struct {
        uint32_t MacType, Segment, Signature;
    } cases[] = {{0, 0x10, 1}, {1, 0x10, 1}, {2, 0x10, 1}, {3, 0x17, 3}, {4, 0x10, 1}, {5, 0x10, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacType);
        EXPECT_EQ(halv_mac_type_to_seg_type(c.MacType), c.Segment);
        EXPECT_EQ(halv_mac_type_to_sign_type(c.MacType), c.Signature);
    }
}

TEST(HalvPkgLookupTest, SegmentsAndSigningSegments) {
    // Each pair is the segment type a signing segment covers and its signature type. The image
    // ends up with the device segment at index 0, the signing segments at 1 and 2, and the 0x17
    // device segment added below at 3.
    hp::Package package = hp::SignedPackage({{0x10, 2}, {0x17, 3}});
    hp::Segment mt3;
    mt3.Type = 0x17;
    package.Segments.push_back(mt3);
    hp::Layout layout;
    Image image(package.Build(&layout));
    halv_hw hw{};
    halv_pkg_hdr* hdr = image.Header();
    ASSERT_EQ(halv_verify_pkg(hdr, image.Size()), HALV_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(halv_find_seg_in_pkg(&hw, 0x10, hdr)),
              image.Data() + layout.SegmentOffsets[0]);
    // The signing segment at index 2 also names 0x17 as the type it covers, but the lookup goes by
    // a segment's own type and must pass over it to index 3.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(halv_find_seg_in_pkg(&hw, 0x17, hdr)),
              image.Data() + layout.SegmentOffsets[3]);
    EXPECT_EQ(halv_find_seg_in_pkg(&hw, 0x20, hdr), nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(halv_get_pkg_seg_by_idx(hdr, 2)), image.Data() + layout.SegmentOffsets[2]);
    // The package has four segments, so index 4 is the first one outside the offset table and
    // gives null, not a pointer read from beyond it.
    EXPECT_EQ(halv_get_pkg_seg_by_idx(hdr, 4), nullptr);
    EXPECT_FALSE(halv_is_signing_seg_at_idx(hdr, 0));
    EXPECT_TRUE(halv_is_signing_seg_at_idx(hdr, 1));
    EXPECT_FALSE(halv_is_signing_seg_at_idx(hdr, 4));
    EXPECT_TRUE(halv_is_signing_seg_type_at_idx(hdr, 1, 0x10, 2));
    // Both the covered segment type and the signature type must agree; the same segment matched on
    // the line above with signature type 2.
    EXPECT_FALSE(halv_is_signing_seg_type_at_idx(hdr, 1, 0x10, 1));
    EXPECT_TRUE(halv_match_signing_seg(hdr, 0x17, 3));
    EXPECT_FALSE(halv_match_signing_seg(hdr, 0x17, 1));
    EXPECT_TRUE(halv_has_signing_seg(&hw, hdr));

    Image unsigned_image(hp::StandardPackage().Build());
    EXPECT_FALSE(halv_has_signing_seg(&hw, unsigned_image.Header()));
}

TEST(HalvPkgLookupTest, BufferTablePastTheDeviceAndNvmTables) {
    hp::Package package = hp::StandardPackage();
    package.Segments[0].DeviceTable = {1, 2};
    package.Segments[0].NvmTable = {3};
    hp::Layout layout;
    Image image(package.Build(&layout));
    halv_seg* seg = image.Seg(layout.SegmentOffsets[0]);
    halv_buf_table* table = halv_find_buf_table(seg);
    ASSERT_NE(table, nullptr);
    // The buffer table's place depends on the two tables in front of it: 44 bytes of header, a
    // 4-byte device count, two 8-byte device entries, a 4-byte NVM count and one 4-byte NVM entry
    // make 72.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(table) - reinterpret_cast<uint8_t*>(seg), 72);
    EXPECT_EQ(halv_seg_buf_count(&seg->hdr, table), layout.BufferOffsets[0].size());
    EXPECT_EQ(reinterpret_cast<uint8_t*>(halv_buf_table_buf(table, 1)), image.Data() + layout.BufferOffsets[0][1]);
}

// Tables and buffer counts from the image never take a reader past the segment.
TEST(HalvPkgLookupTest, DamagedTableCounts_BoundedBySegmentSize) {
    // An unset field keeps what Build derives. The huge counts are picked to overflow: 0x40000000
    // device entries of 8 bytes are 0 bytes in 32-bit arithmetic, so a plain sum would seem to
    // fit. A buffer count that is too high does not void the table but is cut to the whole buffers
    // the segment's size holds. In the row with 4,096 + 100 bytes after the tables that is one, as
    // two buffers need 8,192.
    const struct {
        const char* Name;
        std::optional<uint32_t> Devices, Nvm, Buffers, Size;
        bool Table;
        uint32_t Count;
    } cases[] = {
        {"sound", {}, {}, {}, {}, true, 2},
        {"device count huge", 0x40000000, {}, {}, {}, false, 0},
        {"device count to the end", 0xFFFFFFFF, {}, {}, {}, false, 0},
        {"NVM count huge", {}, 0x3FFFFFFF, {}, {}, false, 0},
        {"buffer count beyond the buffers", {}, {}, 9, {}, true, 2},
        {"buffer count 0xFFFFFFFF", {}, {}, 0xFFFFFFFF, {}, true, 2},
        {"size ends inside the second buffer", {}, {}, {}, 48 + 4 + 4 + 4 + 4096 + 100, true, 1},
        {"size ends inside the NVM count", {}, {}, {}, 50, false, 0},
        {"size of the header alone", {}, {}, {}, 44, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        hp::Package package = OneSegment({BufferOf({SectionOf(1, hp::Metadata({1, 3, 0, 0}, "p"))})},
                                         {BufferOf({SectionOf(pl::kSidRxParserLabels, hp::Labels({{1, "A"}}))})});
        hp::Segment& seg = package.Segments[0];
        seg.DeviceTableCount = c.Devices;
        seg.NvmTableCount = c.Nvm;
        seg.BufCount = c.Buffers;
        seg.Size = c.Size;
        hp::Layout layout;
        std::vector<uint8_t> bytes = package.Build(&layout);
        // The allocation is cut to where the segment claims to end, so that AddressSanitizer
        // catches a read past the declared size. Otherwise such a read would land in bytes that
        // still belong to the image.
        if (c.Size) bytes.resize(std::min<size_t>(bytes.size(), layout.SegmentOffsets[0] + *c.Size));
        Image image(bytes);
        // Verification accepts every row, because it looks at segment offsets and sizes but not at
        // the counts inside a segment. Bounding those is left to the lookup functions called
        // below.
        ASSERT_EQ(halv_verify_pkg(image.Header(), image.Size()), HALV_SUCCESS);
        halv_seg* s = image.Seg(layout.SegmentOffsets[0]);
        halv_buf_table* table = halv_find_buf_table(s);
        EXPECT_EQ(table != nullptr, c.Table);
        // In the rows without a table this passes null, and the count must then be 0.
        EXPECT_EQ(halv_seg_buf_count(&s->hdr, table), c.Count);
        // Every walk stays inside.
        halv_pkg_enum state{};
        uint32_t sections = 0;
        // The walk is started by passing the segment and continued by passing null with the same
        // state, which holds the position. The state starts zeroed.
        for (void* sect = halv_pkg_enum_section(s, &state, 1); sect != nullptr;
             sect = halv_pkg_enum_section(nullptr, &state, 1))
            ++sections;
        EXPECT_EQ(sections, c.Count >= 1 ? 1u : 0u);
        halv_pkg_enum labels{};
        uint16_t value = 0;
        // The labels are in the second buffer, after the configuration buffer, so they can be
        // found just in the rows where both buffers are counted.
        EXPECT_EQ(halv_enum_labels(s, pl::kSidRxParserLabels, &labels, &value) != nullptr, c.Count == 2);
    }
}

TEST(HalvPkgLookupTest, SigningSegmentBufferTable_BoundedBySegmentSize) {
    hp::Package package = hp::SignedPackage({{0x10, 1}});
    hp::Layout layout;
    package.Segments[1].BufCount = 3;  // one buffer present
    Image image(package.Build(&layout));
    auto* sign = reinterpret_cast<halv_sign_seg*>(image.Data() + layout.SegmentOffsets[1]);
    halv_buf_table* table = halv_sign_seg_buf_table(sign);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(table) - reinterpret_cast<uint8_t*>(sign), 108);
    // The image claims 3 buffers, but the segment's size has room for one, and the size wins.
    EXPECT_EQ(halv_seg_buf_count(&sign->hdr, table), 1u);
    // The table starts at 108 and its count takes 4 bytes, up to 112. With a size of 110 half of
    // the count is outside, so there is no table to return.
    sign->hdr.seg_size = 110;  // the count itself lies past the segment
    EXPECT_EQ(halv_sign_seg_buf_table(sign), nullptr);
}

TEST(HalvPkgLookupTest, BufferValidityAndMetadataBuffers) {
    // A valid buffer has 1 to 511 sections and a data end from 12 to 4,096, both ends included. 12
    // is the 4-byte header plus one 8-byte section entry. The upper count fits the buffer as 4 +
    // 511 x 8 = 4,092, while 512 entries would need 4,100 bytes.
    const struct {
        uint16_t Count, End;
        bool Valid;
    } cases[] = {{0, 100, false}, {512, 100, false}, {1, 11, false}, {1, 4097, false},
                 {1, 12, true},   {511, 4096, true}, {3, 200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Count) + "/" + std::to_string(c.End));
        halv_buf buf{};
        pl::Put16(buf.buf, c.Count);
        pl::Put16(buf.buf + 2, c.End);
        EXPECT_EQ(halv_pkg_val_buf(&buf) != nullptr, c.Valid);
    }
    const struct {
        uint32_t Type;
        bool Metadata;
    } types[] = {{0x80000001, true}, {0x80000018, true}, {0x10, false}, {0x7FFFFFFF, false}};
    for (const auto& t : types) {
        halv_buf buf{};
        // Bytes 4 to 7 are the type in the first section entry. Its top bit marks the whole buffer
        // as metadata, which is why 0x7FFFFFFF does not count; later sections are not asked.
        pl::Put32(buf.buf + 4, t.Type);
        EXPECT_EQ(halv_is_buffer_metadata(&buf), t.Metadata) << t.Type;
    }
    // Last download buffer: the last one, or the one before a metadata buffer.
    halv_buf bufs[4] = {};
    // Buffer 2 becomes metadata, so buffer 1 is the last one to download although the array goes
    // on. Buffer 3 is last because the array of 4 ends there.
    pl::Put32(bufs[2].buf + 4, 0x80000010);
    EXPECT_FALSE(halv_is_last_download_buffer(bufs, 0, 4));
    EXPECT_TRUE(halv_is_last_download_buffer(bufs, 1, 4));
    EXPECT_TRUE(halv_is_last_download_buffer(bufs, 3, 4));
}

// ---- sections and entries ----

class HalvPkgSectTest : public ::testing::Test {
protected:
    // Builds the package and keeps its image; the device segment is segment 0.
    halv_seg* Load(const hp::Package& package) {
        // A further Load replaces the image, so segment pointers and enumeration states from an
        // earlier call must not be used after it.
        Image_ = std::make_unique<Image>(package.Build(&Layout_));
        // EXPECT is used and not ASSERT, because a fatal assertion returns without a value and so
        // cannot stand in a function that returns one.
        EXPECT_EQ(halv_verify_pkg(Image_->Header(), Image_->Size()), HALV_SUCCESS);
        return Image_->Seg(Layout_.SegmentOffsets[0]);
    }
    std::unique_ptr<Image> Image_;
    hp::Layout Layout_;
};

TEST_F(HalvPkgSectTest, Sections_OfOneTypeAcrossBuffers_InOrder) {
    // The middle buffer has no section of type 7. The walk has to step over it, as well as over
    // the type 9 section inside the first buffer.
    halv_seg* seg = Load(OneSegment({
        BufferOf({SectionOf(7, {1}), SectionOf(9, {2}), SectionOf(7, {3, 3})}),
        BufferOf({SectionOf(9, {4})}),
        BufferOf({SectionOf(7, {5, 5, 5})}),
    }));
    halv_pkg_enum state{};
    std::vector<std::pair<uint8_t, uint16_t>> found;
    for (void* s = halv_pkg_enum_section(seg, &state, 7); s != nullptr; s = halv_pkg_enum_section(nullptr, &state, 7))
        found.emplace_back(*static_cast<uint8_t*>(s), state.sect_size);
    EXPECT_EQ(found, (std::vector<std::pair<uint8_t, uint16_t>>{{1, 1}, {3, 2}, {5, 3}}));
    // A null buffer in the state marks the end of the walk. It makes further calls with a null
    // segment return null again, so a caller may ask once too often.
    EXPECT_EQ(state.buf, nullptr);
    EXPECT_EQ(halv_pkg_enum_section(nullptr, &state, 7), nullptr);  // ended
    // A restart with the segment walks afresh.
    EXPECT_EQ(*static_cast<uint8_t*>(halv_pkg_enum_section(seg, &state, 9)), 2);
    EXPECT_EQ(state.sect_type, 9u);
}

TEST_F(HalvPkgSectTest, Sections_InvalidBufferEndsTheWalk) {
    hp::Buffer bad = BufferOf({SectionOf(7, {2})});
    // 512 is one above the highest valid section count, so this buffer fails validation as a whole
    // although its one section is sound.
    bad.SectionCount = 512;
    halv_seg* seg = Load(OneSegment({BufferOf({SectionOf(7, {1})}), bad, BufferOf({SectionOf(7, {3})})}));
    halv_pkg_enum state{};
    ASSERT_NE(halv_pkg_enum_section(seg, &state, 7), nullptr);
    // The third buffer does hold a type 7 section, but an invalid buffer ends the walk and is not
    // skipped. Asking again must not resume behind it.
    EXPECT_EQ(halv_pkg_enum_section(nullptr, &state, 7), nullptr);
    EXPECT_EQ(halv_pkg_enum_section(nullptr, &state, 7), nullptr);
}

// A section entry whose offset or size points outside its buffer is not yielded; the walk stops.
TEST_F(HalvPkgSectTest, Sections_EntryOutOfBounds_StopsWithoutYielding) {
    // A section must start at 12 or later, be 1 to 4,084 bytes long and end by 4,096. So 4,088 + 8
    // = 4,096 is yielded and 4,090 + 8 = 4,098 is not. Offset 11 would overlap the section entry,
    // which fills bytes 4 to 11, and 12 + 4,085 ends one byte outside.
    const struct {
        uint16_t Offset, Size;
        bool Yielded;
    } cases[] = {
        {4090, 8, false}, {4088, 8, true},  {11, 4, false},    {4095, 1, true},
        {12, 0, false},   {12, 4084, true}, {12, 4085, false}, {4096, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Offset) + "+" + std::to_string(c.Size));
        hp::Section wanted = SectionOf(7, {9});
        wanted.Offset = c.Offset;
        wanted.Size = c.Size;
        // The second buffer holds a sound section of the same type. A walk that merely skipped the
        // bad entry would return that one and fail the null check below.
        halv_seg* seg = Load(OneSegment({BufferOf({wanted}), BufferOf({SectionOf(7, {2})})}));
        halv_pkg_enum state{};
        void* first = halv_pkg_enum_section(seg, &state, 7);
        EXPECT_EQ(first != nullptr, c.Yielded);
        if (first != nullptr) {
            // Offsets in a section entry count from the start of its buffer, not from the end of
            // the section table.
            EXPECT_EQ(static_cast<uint8_t*>(first) - reinterpret_cast<uint8_t*>(halv_buf_table_buf(state.buf_table, 0)),
                      c.Offset);
            EXPECT_EQ(state.sect_size, c.Size);
        }
    }
}

// A section holds at most 61 whole labels (2 + 61 x 66 bytes of at most 4,084): a count of 70
// yields the labels the section holds, then the next label section's.
TEST_F(HalvPkgSectTest, Labels_CountSeventy_TheLabelsTheSectionHoldsThenTheNextSection) {
    std::vector<std::pair<uint16_t, std::string>> many;
    // 61 labels take 2 + 61 x 66 = 4,028 bytes; one more would make 4,094 and no longer fit into
    // 4,084. The values 0 to 60 equal the indexes, so the checks below can tell the last label of
    // this section from the first of the next.
    for (uint16_t i = 0; i < 61; ++i) many.emplace_back(i, "L" + std::to_string(i));
    hp::Package package = OneSegment({BufferOf({SectionOf(1, hp::Metadata({1, 3, 0, 0}, "p"))})});
    package.Segments[0]
        .AddMetadata(0x80000018, hp::Labels(many, 70))
        .AddMetadata(0x80000018, hp::Labels({{500, "NEXT"}}));
    // Confirms that the second label section went into a buffer of its own, so that the walk
    // really has to cross from one buffer to the next.
    ASSERT_EQ(package.Segments[0].MetadataBuffers.size(), 2u);
    halv_seg* seg = Load(package);
    halv_pkg_enum state{};
    uint16_t value = 0;
    std::vector<uint16_t> values;
    std::string last;
    // The label walk follows the same protocol as the section walk: the segment on the first call,
    // null afterwards, with one state throughout. The value of a label comes back through the
    // pointer and its name as the result.
    for (char* name = halv_enum_labels(seg, 0x80000018, &state, &value); name != nullptr;
         name = halv_enum_labels(nullptr, 0x80000018, &state, &value)) {
        values.push_back(value);
        last = name;
    }
    ASSERT_EQ(values.size(), 62u);
    // Had the count of 70 been believed, indexes 61 to 69 would have come out of bytes behind the
    // 61 real labels.
    EXPECT_EQ(values[60], 60);
    EXPECT_EQ(values[61], 500);
    EXPECT_EQ(last, "NEXT");
    EXPECT_EQ(halv_enum_labels(seg, 0x10, &state, &value), nullptr);  // not a label type
    EXPECT_EQ(halv_enum_labels(seg, 0x80000039, &state, &value), nullptr);
    EXPECT_EQ(halv_enum_labels(seg, 0, &state, &value), nullptr);  // type 0 is asked for as such: none here
}

TEST_F(HalvPkgSectTest, FindLabelValue) {
    hp::Package package = hp::StandardPackage();
    halv_seg* seg = Load(package);
    uint16_t value = 0;
    EXPECT_EQ(halv_find_label_value(seg, "TNL_GENEVE_PF2", 0x80000018, &value), HALV_SUCCESS);
    EXPECT_EQ(value, 105);
    // Names are compared in full: this one is the beginning of TNL_GENEVE_PF2 and must not match
    // it.
    EXPECT_EQ(halv_find_label_value(seg, "TNL_GENEVE_PF", 0x80000018, &value), HALV_ERR_CFG);  // a prefix only
    EXPECT_EQ(halv_find_label_value(seg, "TNL_GENEVE_PF9", 0x80000018, &value), HALV_ERR_CFG);
    EXPECT_EQ(halv_find_label_value(nullptr, "TNL_GENEVE_PF2", 0x80000018, &value), HALV_ERR_PARAM);
}

TEST_F(HalvPkgSectTest, Labels_NameWithoutTerminator_ComparedInsideItsSixtyFourBytes) {
    // 64 characters fill the name field and leave no room for a terminator. Such a label does not
    // match even its own text, and the search must neither read on into the next label nor stop
    // there, as finding B shows.
    const std::string full(64, 'X');
    halv_seg* seg = Load(OneSegment({}, {BufferOf({SectionOf(0x80000018, hp::Labels({{1, full}, {2, "B"}}))})}));
    uint16_t value = 0;
    EXPECT_EQ(halv_find_label_value(seg, full.c_str(), 0x80000018, &value), HALV_ERR_CFG);
    EXPECT_EQ(halv_find_label_value(seg, "B", 0x80000018, &value), HALV_SUCCESS);
    EXPECT_EQ(value, 2);
}

TEST_F(HalvPkgSectTest, BoostTcam_CountFifty_TheEntriesTheSectionHoldsThenTheNextSection) {
    std::vector<std::array<uint8_t, pl::kBoostEntryBytes>> entries;
    // 46 entries take 4 + 46 x 88 = 4,052 bytes, and a 47th would need 4,140. Each entry's address
    // equals its index, so the last one of this section is recognised by the value 45.
    for (uint16_t i = 0; i < 46; ++i) entries.push_back(hp::BoostEntry(i));
    // 46 entries fill a section (4 + 46 x 88 bytes of at most 4,084); the count claims 50.
    std::vector<std::array<uint8_t, pl::kBoostEntryBytes>> second = {hp::BoostEntry(1000)};
    halv_seg* seg =
        Load(OneSegment({BufferOf({SectionOf(56, hp::BoostTcam(entries, 50))}),
                         BufferOf({SectionOf(66, hp::BoostTcam(second)), SectionOf(56, hp::BoostTcam(second))})}));
    halv_pkg_enum state{};
    std::vector<uint16_t> addresses;
    // The starting value 7 is there to be overwritten: the 0 checked after the loop can then only
    // come from the walk.
    uint32_t offset = 7;
    // The handler is given on the first call and kept in the state, so the following calls pass
    // null for it. The type 66 section in the second buffer has the same layout and is still
    // passed over, because the type must match.
    for (void* e = halv_pkg_enum_entry(seg, &state, 56, &offset, halv_boost_tcam_handler); e != nullptr;
         e = halv_pkg_enum_entry(nullptr, &state, 56, &offset, nullptr))
        addresses.push_back(static_cast<halv_boost_tcam_entry*>(e)->addr);
    EXPECT_EQ(offset, 0u);
    ASSERT_EQ(addresses.size(), 47u);  // the 46 entries the section holds, then the next section's
    EXPECT_EQ(addresses[45], 45);
    EXPECT_EQ(addresses[46], 1000);

    halv_boost_tcam_entry* entry = nullptr;
    EXPECT_EQ(halv_find_boost_entry(seg, 1000, &entry), HALV_SUCCESS);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->addr, 1000);
    EXPECT_EQ(halv_find_boost_entry(seg, 2000, &entry), HALV_ERR_CFG);
    // A failed search clears the result, so the entry found before does not stay behind in the
    // caller's pointer.
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(halv_find_boost_entry(nullptr, 1000, &entry), HALV_ERR_PARAM);
}

TEST(HalvPkgHandlerTest, LimitsOfTheThreeHandlers) {
    // A section as the handlers see it: count 50.
    std::vector<uint8_t> section(4 + 50 * 192, 0);
    pl::Put16(section.data(), 50);
    pl::Put16(section.data() + 2, 100);
    uint32_t offset = 9;
    EXPECT_NE(halv_boost_tcam_handler(56, section.data(), 46, &offset), nullptr);
    EXPECT_EQ(offset, 0u);
    // Index 47 is below the count of 50, so it is the handler's own limit that refuses it.
    EXPECT_EQ(halv_boost_tcam_handler(56, section.data(), 47, &offset), nullptr);
    EXPECT_EQ(halv_boost_tcam_handler(66, section.data(), 0, &offset), nullptr);
    // The label handler accepts a null offset pointer, unlike the other two handlers' calls here,
    // which pass one.
    EXPECT_NE(halv_label_enum_handler(0x10, section.data(), 49, nullptr), nullptr);  // type not looked at
    EXPECT_EQ(halv_label_enum_handler(0x80000018, section.data(), 62, nullptr), nullptr);
    // An entry lies at 4 + index x 192, here 388. The reported offset is the base stored in bytes
    // 2 and 3 plus the index: 100 + 2 = 102.
    EXPECT_EQ(halv_sw_fv_handler(16, section.data(), 2, &offset), section.data() + 4 + 2 * 192);
    EXPECT_EQ(offset, 102u);
    // Indexes run from 0 to 49, so the count itself is the first one refused.
    EXPECT_EQ(halv_sw_fv_handler(16, section.data(), 50, &offset), nullptr);
    EXPECT_EQ(halv_sw_fv_handler(26, section.data(), 0, &offset), nullptr);
    EXPECT_EQ(halv_sw_fv_handler(16, nullptr, 0, &offset), nullptr);
    EXPECT_EQ(halv_label_enum_handler(0x80000018, nullptr, 0, &offset), nullptr);
    EXPECT_EQ(halv_boost_tcam_handler(56, nullptr, 0, &offset), nullptr);
}

// Counts that claim more entries than the section's size holds: the entries are not read.
TEST_F(HalvPkgSectTest, Entries_CountBeyondTheSection_NotRead) {
    // The counts claim 40 or 300 entries where one or two exist. The short sections do not even
    // hold their own header, which is 2 bytes for labels and 4 for the other kinds, so their count
    // must not be used at all.
    const struct {
        const char* Name;
        uint32_t Type;
        std::vector<uint8_t> Data;
        halv_pkg_enum_handler Handler;
        uint32_t Yielded;
    } cases[] = {
        {"labels", 0x80000018, hp::Labels({{1, "A"}, {2, "B"}}, 40), halv_label_enum_handler, 2},
        {"field vectors", 16, hp::FieldVectors(0, {{}}, 48, 300), halv_sw_fv_handler, 1},
        {"boost", 56, hp::BoostTcam({hp::BoostEntry(3)}, 40), halv_boost_tcam_handler, 1},
        {"one-byte section", 16, {5}, halv_sw_fv_handler, 0},
        {"three-byte section", 56, {5, 0, 0}, halv_boost_tcam_handler, 0},
        {"one-byte label section", 0x80000018, {5}, halv_label_enum_handler, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The section is the buffer's last bytes: a read past it leaves the image.
        hp::Section section = SectionOf(c.Type, c.Data);
        // Moves the section to the end of the buffer. Two labels, for example, take 2 + 2 x 66 =
        // 134 bytes and so start at 3,962; a third label would be read from behind byte 4,096.
        section.Offset = static_cast<uint16_t>(4096 - c.Data.size());
        halv_seg* seg = Load(OneSegment({BufferOf({section})}));
        halv_pkg_enum state{};
        uint32_t yielded = 0, offset = 0;
        for (void* e = halv_pkg_enum_entry(seg, &state, c.Type, &offset, c.Handler); e != nullptr;
             e = halv_pkg_enum_entry(nullptr, &state, c.Type, &offset, nullptr))
            ++yielded;
        EXPECT_EQ(yielded, c.Yielded);
    }
    halv_pkg_enum state{};
    // A fresh state has no handler to fall back on, so a first call without one yields nothing.
    EXPECT_EQ(halv_pkg_enum_entry(Image_->Seg(Layout_.SegmentOffsets[0]), &state, 16, nullptr, nullptr), nullptr);
}

// ---- build buffers ----

TEST(HalvPkgBuildTest, ReserveAndAllocate_AlignedOffsetsAndDataEnd) {
    // The build functions are exercised without an adapter, so the hardware argument is null here
    // and in the tests that follow.
    halv_buf_build* bld = halv_pkg_buf_alloc(nullptr);
    ASSERT_NE(bld, nullptr);
    auto* hdr = reinterpret_cast<halv_buf_hdr*>(halv_pkg_buf(bld));
    // A new buffer's data end covers its 4-byte header, which leaves 4,096 - 4 = 4,092 bytes free.
    EXPECT_EQ(hdr->data_end, 4);
    EXPECT_EQ(halv_pkg_buf_get_free_space(bld), 4092);
    // Reserving sets aside the 8-byte section entries in front of the data: 4 + 2 x 8 = 20. This
    // must come before the first section is allocated, because section data starts directly behind
    // the table.
    ASSERT_EQ(halv_pkg_buf_reserve_section(bld, 2), HALV_SUCCESS);
    EXPECT_EQ(hdr->data_end, 20);
    auto* first = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, 0x21, 5));
    auto* second = static_cast<uint8_t*>(halv_pkg_buf_alloc_section(bld, 0x22, 6));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const uint8_t* base = halv_pkg_buf(bld)->buf;
    EXPECT_EQ(first - base, 20);
    // The first section ends at 20 + 5 = 25 and the second starts at the next multiple of 4, which
    // is 28. The data end is left unrounded at 28 + 6 = 34.
    EXPECT_EQ(second - base, 28);
    EXPECT_EQ(hdr->data_end, 34);
    EXPECT_EQ(halv_pkg_buf_get_active_sections(bld), 2);
    EXPECT_EQ(halv_buf_section_entry(hdr, 1)->type, 0x22u);
    EXPECT_EQ(halv_buf_section_entry(hdr, 1)->offset, 28);
    EXPECT_EQ(halv_buf_section_entry(hdr, 1)->size, 6);
    // No more than reserved; no reserving once sections exist.
    EXPECT_EQ(halv_pkg_buf_alloc_section(bld, 0x23, 1), nullptr);
    // Once a section has been placed, a table of another size would shift the data to which
    // callers already hold pointers, so reserving and unreserving are both refused.
    EXPECT_EQ(halv_pkg_buf_reserve_section(bld, 1), HALV_ERR_CFG);
    EXPECT_EQ(halv_pkg_buf_unreserve_section(bld, 1), HALV_ERR_CFG);
    halv_pkg_buf_free(nullptr, bld);
}

TEST(HalvPkgBuildTest, ReserveLimitsAndRefusals) {
    halv_buf_build* bld = halv_pkg_buf_alloc(nullptr);
    ASSERT_NE(bld, nullptr);
    // 511 is the limit for one buffer, so the single entry asked for next is refused although
    // 4,092 + 8 is only just too large.
    EXPECT_EQ(halv_pkg_buf_reserve_section(bld, 511), HALV_SUCCESS);
    EXPECT_EQ(halv_pkg_buf_reserve_section(bld, 1), HALV_ERR_CFG);
    // More entries cannot be given back than were reserved. The refusal changes nothing, and
    // giving back 510 then leaves one entry and a data end of 4 + 8 = 12.
    EXPECT_EQ(halv_pkg_buf_unreserve_section(bld, 512), HALV_ERR_CFG);
    EXPECT_EQ(halv_pkg_buf_unreserve_section(bld, 510), HALV_SUCCESS);
    EXPECT_EQ(reinterpret_cast<halv_buf_hdr*>(halv_pkg_buf(bld))->data_end, 12);
    // Type 0, size 0 and a size beyond the free space are refused without using up the one
    // reserved entry, since the allocation of 4,084 bytes after them still succeeds.
    EXPECT_EQ(halv_pkg_buf_alloc_section(bld, 0, 4), nullptr);
    EXPECT_EQ(halv_pkg_buf_alloc_section(bld, 5, 0), nullptr);
    EXPECT_EQ(halv_pkg_buf_alloc_section(bld, 5, 4085), nullptr);
    EXPECT_NE(halv_pkg_buf_alloc_section(bld, 5, 4084), nullptr);
    // 12 + 4,084 = 4,096: the buffer is filled to its last byte.
    EXPECT_EQ(halv_pkg_buf_get_free_space(bld), 0);
    halv_pkg_buf_free(nullptr, bld);
    // With a null builder the functions that return a status report a parameter error, and the
    // others answer null or 0, so a caller may pass on the result of a failed allocation.
    EXPECT_EQ(halv_pkg_buf_reserve_section(nullptr, 1), HALV_ERR_PARAM);
    EXPECT_EQ(halv_pkg_buf_unreserve_section(nullptr, 1), HALV_ERR_PARAM);
    EXPECT_EQ(halv_pkg_buf_alloc_section(nullptr, 5, 4), nullptr);
    EXPECT_EQ(halv_pkg_buf_get_free_space(nullptr), 0);
    EXPECT_EQ(halv_pkg_buf_get_active_sections(nullptr), 0);
    EXPECT_EQ(halv_pkg_buf(nullptr), nullptr);
}

TEST(HalvPkgBuildTest, SingleSection_4084FitsAnd4085DoesNot) {
    // One section entry leaves 4,096 - 12 = 4,084 bytes for data, so that is the largest section a
    // single-section buffer can have.
    const struct {
        uint32_t Type;
        uint16_t Size;
        bool Made;
    } cases[] = {{58, 4084, true}, {58, 4085, false}, {58, 28, true}, {0, 28, false}, {58, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        // Starts from a value that is not null, so the check below proves that a failed call
        // clears the caller's pointer.
        void* section = reinterpret_cast<void*>(1);
        halv_buf_build* bld = halv_pkg_buf_alloc_single_section(nullptr, c.Type, c.Size, &section);
        EXPECT_EQ(bld != nullptr, c.Made);
        if (bld == nullptr) {
            EXPECT_EQ(section, nullptr);
            continue;
        }
        auto* hdr = reinterpret_cast<halv_buf_hdr*>(halv_pkg_buf(bld));
        EXPECT_EQ(static_cast<uint8_t*>(section) - halv_pkg_buf(bld)->buf, 12);
        // The data end is the exact end of the section without padding. It decides later how many
        // bytes of the buffer an update sends.
        EXPECT_EQ(hdr->data_end, 12 + c.Size);
        EXPECT_EQ(hdr->section_count, 1);
        halv_pkg_buf_free(nullptr, bld);
    }
}

// ---- switch field vectors ----

TEST(HalvPkgFvTest, ProfileClasses) {
    auto vector = [](std::vector<std::pair<uint32_t, halv_fv_word>> words) {
        halv_fv fv;
        // The vector starts with every word unused, which an offset of 0x1FF expresses. The rows
        // below then set single words by their index.
        for (auto& w : fv.ew) w = {0xFF, 0x1FF, 0};
        for (auto& [index, word] : words) fv.ew[index] = word;
        return fv;
    };
    // The profile index is asked first: 41, 43, 45, 46 and 70 get their class whatever words the
    // vector holds. Otherwise the first decisive word in order wins, protocol 52 at offset 12
    // giving class 2 and protocol 64 giving 4, while 52 at 14 decides nothing. Without a decisive
    // word, one offset other than 0x1FF is enough for class 1; a wholly unused vector gets 0. The
    // classes are single bits, so callers can combine them into a mask.
    const struct {
        const char* Name;
        halv_fv Fv;
        uint32_t Index;
        uint8_t Class;
    } cases[] = {
        {"52/12 then 64", vector({{5, {52, 12, 0}}, {9, {64, 3, 0}}}), 5, 2},
        {"52/14 passed over, 64", vector({{5, {52, 14, 0}}, {9, {64, 3, 0}}}), 5, 4},
        {"64 first", vector({{2, {64, 0, 0}}, {9, {52, 12, 0}}}), 5, 4},
        {"no decisive word, some offset", vector({{0, {1, 0, 0}}}), 5, 1},
        {"52/14 alone", vector({{47, {52, 14, 0}}}), 5, 1},
        {"every offset 0x1FF", vector({{3, {7, 0x1FF, 0}}}), 5, 0},
        {"index 43 whatever it holds", vector({{5, {52, 12, 0}}}), 43, 8},
        {"index 46", vector({}), 46, 8},
        {"index 70", vector({}), 70, 8},
        {"index 71", vector({}), 71, 0},
        {"index 41", vector({{5, {52, 12, 0}}}), 41, 16},
        {"index 45", vector({}), 45, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        halv_fv fv = c.Fv;
        EXPECT_EQ(halv_get_sw_prof_type(nullptr, &fv, c.Index), c.Class);
    }
}

class HalvPkgFvSwitchTest : public HalvPkgSectTest {
protected:
    void SetUp() override {
        // Value-initialised, so the result bitmaps start at zero; the tests need this to tell an
        // untouched profile from a written one.
        Switch = std::make_unique<halv_switch_info>();
        Hw.switch_info = Switch.get();
    }
    // Field vectors {1, 0} of profile base + i for the given vectors.
    void LoadVectors(uint16_t base, const std::vector<hp::FieldVector>& vectors, uint16_t second_base = 0,
                     const std::vector<hp::FieldVector>& second = {}) {
        hp::Package package = OneSegment({BufferOf({SectionOf(16, hp::FieldVectors(base, vectors, 48))})});
        // Adds the second group of vectors as another section of type 16 with its own base, so the
        // profile numbers need not follow on from the first group.
        if (!second.empty()) package.Segments[0].Add(16, hp::FieldVectors(second_base, second, 48));
        // Hw.seg points into Image_. A second call in one test frees the old image and moves this
        // pointer to the new one, so nothing taken from the first package may be kept.
        Hw.seg = Load(package);
    }
    halv_hw Hw{};
    std::unique_ptr<halv_switch_info> Switch;
};

TEST_F(HalvPkgFvSwitchTest, ProfIndexMax_CountsVectorsInPackageOrder) {
    // Positions 0 and 2 hold used words, positions 1 and 3 do not. The expected result is the
    // position 2, not the profile number 102, because the base of the section does not enter into
    // it.
    LoadVectors(100, {{{1, 0}}, {}, {{2, 4}}, {}});
    ASSERT_EQ(halv_get_prof_index_max(&Hw), HALV_SUCCESS);
    EXPECT_EQ(Switch->max_used_prof_index, 2);
    // With no used vector the result must go back to 0; keeping the 2 from the package before
    // would be wrong.
    LoadVectors(0, {{}, {}});
    ASSERT_EQ(halv_get_prof_index_max(&Hw), HALV_SUCCESS);
    EXPECT_EQ(Switch->max_used_prof_index, 0);
    Hw.seg = nullptr;
    EXPECT_EQ(halv_get_prof_index_max(&Hw), HALV_ERR_PARAM);
}

TEST_F(HalvPkgFvSwitchTest, ResultBitmap_FreeWordsOneTo47_AtTheProfileIndex) {
    // Base 100, three vectors: profiles 100, 101, 102; a second section at base 254 runs past the
    // 256 switch profiles, whose bitmaps stay untouched.
    hp::FieldVector words(48, hp::FvWord{3, 0});
    // A default FvWord is an unused one, so the two lines free words 5 and 47, and the expected
    // bitmap has just these two bits.
    words[5] = hp::FvWord{};
    words[47] = hp::FvWord{};
    hp::FieldVector none;  // every word unused
    LoadVectors(100, {words, none, words}, 254, {words, words, words});
    halv_init_prof_result_bitmap(&Hw);
    // The shift binds before the mask: 64 ones shifted by 16 leave bits 0 to 47, and the mask then
    // drops bit 0. Word 0 is not offered as free even in a vector where every word is unused.
    const uint64_t free_all = ~uint64_t{0} >> 16 & ~uint64_t{1};  // bits 1-47
    EXPECT_EQ(Switch->prof_res_bm[100], uint64_t{1} << 5 | uint64_t{1} << 47);
    EXPECT_EQ(Switch->prof_res_bm[101], free_all);
    EXPECT_EQ(Switch->prof_res_bm[102], Switch->prof_res_bm[100]);
    EXPECT_EQ(Switch->prof_res_bm[99], 0u);
    EXPECT_EQ(Switch->prof_res_bm[254], Switch->prof_res_bm[100]);
    // The vectors of the second section stand for profiles 254, 255 and 256. The first two are
    // recorded, and the third has no place among the 256 bitmaps and is left out.
    EXPECT_EQ(Switch->prof_res_bm[255], Switch->prof_res_bm[100]);
}

TEST_F(HalvPkgFvSwitchTest, Bitmap_ProfilesOfTheClassMask) {
    // Profiles 40-45: plain, class 16, class 16, class 8, class 16, class 16.
    LoadVectors(40, {{{1, 0}}, {}, {}, {}, {}, {}, {{52, 12}}});  // 46: class 8 by index
    // The bitmap is filled with ones beforehand to show that the function clears it before setting
    // bits.
    uint64_t bm[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    halv_get_sw_fv_bitmap(&Hw, 1, bm);
    EXPECT_EQ(bm[0], uint64_t{1} << 40);
    EXPECT_EQ(bm[1] | bm[2] | bm[3], 0u);
    halv_get_sw_fv_bitmap(&Hw, 8 | 16, bm);
    // Six bits from 41 up, that is profiles 41 to 46. Profile 46 holds the word 52/12, which would
    // mean class 2 if its index did not decide first.
    EXPECT_EQ(bm[0], 0x3Full << 41);
    Hw.seg = nullptr;
    // Without a package the bitmap must still be cleared, or the caller would go on with the
    // profiles of the previous query.
    halv_get_sw_fv_bitmap(&Hw, 0xFF, bm);
    EXPECT_EQ(bm[0], 0u);
}

TEST_F(HalvPkgFvSwitchTest, FvList_ProfilesHoldingEveryLookupWord) {
    // Profiles 10 and 12 hold both words that are looked up, and profile 11 lacks 32/16. The list
    // must therefore come out with profile 10 alone once the bitmap has ruled out 12.
    LoadVectors(10, {{{1, 0}, {32, 12}, {32, 16}}, {{1, 0}, {32, 12}}, {{32, 12}, {32, 16}}});
    halv_prot_lkup_ext lkups{};
    lkups.n_val_words = 2;
    lkups.fv_words[0] = {32, 12, 0};
    lkups.fv_words[1] = {32, 16, 0};
    uint64_t bm[4] = {uint64_t{3} << 10, 0, 0, 0};  // profiles 10 and 11 only
    halv_list_entry list;
    halv_list_init_head(&list);
    ASSERT_EQ(halv_get_sw_fv_list(&Hw, &lkups, bm, &list), HALV_SUCCESS);
    ASSERT_FALSE(halv_list_empty(&list));
    // The cast from the link to the entry depends on list_entry being the first member of
    // halv_sw_fv_list_entry.
    auto* first = reinterpret_cast<halv_sw_fv_list_entry*>(list.next);
    EXPECT_EQ(first->profile_id, 10);
    const uint16_t third_offset = first->fv_ptr->ew[2].off;  // a packed field: copied before comparing
    EXPECT_EQ(third_offset, 16);
    // The list is circular: an entry whose next link is the list head is the last one, so this
    // proves that there is just one.
    EXPECT_EQ(first->list_entry.next, &list);  // profile 11 lacks a word; 12 is not asked for
    // The entries are allocated for the caller, who has to unlink and free them. The fv_ptr inside
    // points to the vector and is not freed here.
    halv_list_del(&first->list_entry);
    halv_free(nullptr, first);

    // No vector has protocol 99, so the search ends without a match. That is an error and not an
    // empty success, and the list must stay empty.
    lkups.fv_words[1] = {99, 1, 0};
    EXPECT_EQ(halv_get_sw_fv_list(&Hw, &lkups, bm, &list), HALV_ERR_CFG);
    EXPECT_TRUE(halv_list_empty(&list));
    lkups.n_val_words = 0;
    EXPECT_EQ(halv_get_sw_fv_list(&Hw, &lkups, bm, &list), HALV_ERR_PARAM);
    Hw.seg = nullptr;
    // The word count is made valid again so that the refusal can come only from the null segment.
    lkups.n_val_words = 1;
    EXPECT_EQ(halv_get_sw_fv_list(&Hw, &lkups, bm, &list), HALV_ERR_PARAM);
}

// ---- loading into the emulated adapter ----

void PkgFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

std::string PkgFunctionLine(uint16_t device_id, const std::string& keys) {
    // Extra keys are appended to the line as they stand. The tests use this for settings such as
    // fault_0x0C43=14, which makes one admin command fail.
    return "function 0:3:0.0 vendor=0x7A4E device=0x" + (std::stringstream{} << std::hex << device_id).str() +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv bar0=mem64p:0xF0000000:0x2000000 "
           "caps=pm,msi,msix,pcie driver=halv unit=0 " +
           keys + "\n";
}

class HalvPkgLoadTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 with the admin ring running (an error answer's buffer comes back on the ring),
    // the MAC type of the device id, the pipeline tables and a switch record.
    void Start(const std::string& keys = "", uint16_t device_id = kHalvDeviceId) {
        // A fatal failure inside OpenHalv leaves just that function, so it is caught here; the
        // lines below would otherwise use an adapter that was not opened.
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = PkgFunctionLine(device_id, keys),
                                          .Csr = false,
                                          .FillSlots = PkgFillSlots,
                                          .DeviceId = device_id}));
        ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
        ASSERT_EQ(halv_init_hw_tbls(&Hw()), HALV_SUCCESS);
        // The switch and port records belong to the fixture, and the hardware structure merely
        // points to them. Start makes new ones each time, so a loop that calls it again begins
        // with a cleared profile limit.
        Switch = std::make_unique<halv_switch_info>();
        Hw().switch_info = Switch.get();
        Port = std::make_unique<halv_port_info>();
        Port->hw = &Hw();
        Hw().port_info = Port.get();
    }
    // Frees what a load made and closes the adapter.
    void Stop() {
        // Tests that loop call Stop themselves and TearDown calls it once more, so the cleanup is
        // done only while an adapter is open.
        if (Host) {
            halv_free_seg(&Hw());
            halv_free_hw_tbls(&Hw());
            // The two pointers are cleared before the adapter closes, because their targets are
            // owned by the fixture's unique pointers.
            Hw().switch_info = nullptr;
            Hw().port_info = nullptr;
        }
        CloseHalv();
    }
    void TearDown() override { Stop(); }

    emu::EmuHalvPackageState& Fw() { return Adapter().Package; }
    // The package's configuration buffers as built.
    std::vector<std::vector<uint8_t>> BuffersOf(const std::vector<uint8_t>& image, const hp::Layout& layout,
                                                uint32_t segment, uint32_t first, uint32_t count) {
        std::vector<std::vector<uint8_t>> buffers;
        for (uint32_t i = first; i < first + count; ++i) {
            // Whole 4,096-byte buffers are taken, including the unused tail, because a download
            // sends the complete buffer and is compared byte for byte.
            const uint32_t at = layout.BufferOffsets[segment][i];
            buffers.emplace_back(image.begin() + at, image.begin() + at + 4096);
        }
        return buffers;
    }
    std::vector<std::vector<uint8_t>> Downloaded() {
        std::vector<std::vector<uint8_t>> buffers;
        for (const auto& d : Fw().Downloads) buffers.push_back(d.Buffer);
        return buffers;
    }
    std::vector<bool> LastBits() {
        std::vector<bool> bits;
        for (const auto& d : Fw().Downloads) bits.push_back(d.Last);
        return bits;
    }
    bool AllUnderLock() {
        // This is also true when nothing was downloaded, so the tests that use it check the number
        // or content of the downloads as well.
        return std::all_of(Fw().Downloads.begin(), Fw().Downloads.end(), [](const auto& d) { return d.LockHeld; });
    }
    // Resource 4 is the global configuration lock, the one that halv_acquire_global_cfg_lock
    // takes. The lock for updates is resource 3.
    bool LockFree() { return Adapter().Resources[4].Owner == emu::EmuHalvResource::kFree; }
    // The firmware's active package: what it lists first.
    void ActivePackage(std::array<uint8_t, 4> version, const std::string& name) {
        // Replaces the whole list, so the NVM package is entered again behind the active one for
        // the compatibility check. The four flags appear in the log as the letters N, A, B and M
        // in this order.
        Fw().List = {{version, name, 0x1234, false, true, false, false},
                     {{1, 3, 1, 0}, "HALV NVM Package", 0xC0000001, true, false, true, false}};
    }
    bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
        // A line must equal the text completely, so a log message with anything before or after it
        // does not count.
        return std::count(lines.begin(), lines.end(), text) != 0;
    }

    std::unique_ptr<halv_switch_info> Switch;
    std::unique_ptr<halv_port_info> Port;
    DebugLogCapture Log;
};

TEST_F(HalvPkgLoadTest, Download_ConfigBuffersUnderTheLock_LastBitBeforeTheMetadataBuffer) {
    for (const uint8_t option : {0, 1}) {
        SCOPED_TRACE(option ? "buffer-flag option" : "no option");
        Start();
        // The flag must not change which buffers are sent, which of them is marked last or how the
        // load ends, so both rounds share the expectations.
        Hw().no_pkg_flag = option;
        hp::Package package = hp::StandardPackage();
        package.Segments[0].Add(0x31, std::vector<uint8_t>(3000, 0x31));  // a second configuration buffer
        hp::Layout layout;
        std::vector<uint8_t> bytes = package.Build(&layout);
        ASSERT_EQ(layout.BufferOffsets[0].size(), 3u);  // two configuration buffers, one metadata buffer
        Image image(bytes);
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        // From here on the hardware structure points into the image, as the check of Hw().seg
        // shows. The image therefore has to outlive the use of the loaded package.
        EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        EXPECT_EQ(Downloaded(), BuffersOf(bytes, layout, 0, 0, 2));
        // The segment has three buffers, but the third is metadata and is not sent. The last bit
        // must be on the second, or the firmware would not learn that the download is complete.
        EXPECT_EQ(LastBits(), (std::vector<bool>{false, true}));
        EXPECT_TRUE(AllUnderLock());
        EXPECT_TRUE(LockFree());
        // 0x0009 is the release of the lock; one command means that the lock was held across both
        // buffers and not taken for each.
        EXPECT_EQ(Commands(0x0009), 1u);
        // The firmware now runs the image's package; it is listed and stored.
        EXPECT_TRUE(LogHas(lines, "Pkg[0]: 1.3.30.0,HALV OS Default Package,A"));
        EXPECT_TRUE(LogHas(lines, "Pkg[1]: 1.3.1.0,HALV NVM Package,BN"));
        EXPECT_TRUE(LogHas(lines, "Seg buf count: 3"));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Hw().active_pkg_name)), "HALV OS Default Package");
        EXPECT_EQ(Hw().active_pkg_ver.update, 30);
        EXPECT_EQ(Hw().active_track_id, 0xD0000001u);
        EXPECT_EQ(Hw().active_pkg_in_nvm, 0);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(Hw().seg), image.Data() + layout.SegmentOffsets[0]);
        EXPECT_EQ(Hw().pkg_seg_id, 0x10u);
        EXPECT_EQ(Hw().pkg_sign_type, 1u);
        EXPECT_EQ(Hw().seg_fmt_ver.minor, 3);
        // The parser registers, the tables and the switch's profile limit.
        EXPECT_EQ(Model().Peek(0x20F0FC), 0xFFFFFFFFu);
        EXPECT_EQ(Model().Peek(0x20F108), 0xFFFFu);
        EXPECT_EQ(Hw().blk[0].xlt1.t[5], 1);
        // The standard package's field vectors give a profile limit of 2, which halv_init_pkg has
        // to store in the switch record without a separate call.
        EXPECT_EQ(Switch->max_used_prof_index, 2);
        // The VLAN mode was asked of the package and the firmware's mode cached.
        EXPECT_EQ(Fw().Uploads, (std::vector<uint32_t>{58}));
        EXPECT_EQ(Commands(0x020D), 1u);
        Stop();
    }
}

TEST_F(HalvPkgLoadTest, Download_WithSigningSegments_SignatureThenCoveredBuffers) {
    Start();  // MAC type 2: signature type 1
    // Segment 1 carries signature type 2 and segment 2 type 1, both for device segment 0x10. This
    // adapter needs type 1, so the first signing segment has to be passed over.
    hp::Package package = hp::SignedPackage({{0x10, 2}, {0x10, 1}});
    package.Segments[0].Add(0x31, std::vector<uint8_t>(3000, 0x31));
    package.Segments[2].SignedBufCount = 2;
    hp::Layout layout;
    std::vector<uint8_t> bytes = package.Build(&layout);
    Image image(bytes);
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    // The order matters: the signature buffer of segment 2 goes first and the buffers it covers
    // follow. The covered run of 2 leaves out the metadata buffer.
    std::vector<std::vector<uint8_t>> expected = BuffersOf(bytes, layout, 2, 0, 1);  // the signature
    for (const auto& b : BuffersOf(bytes, layout, 0, 0, 2)) expected.push_back(b);
    EXPECT_EQ(Downloaded(), expected);
    // The signature is not marked last, since its covered buffers still follow in the same
    // download.
    EXPECT_EQ(LastBits(), (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(AllUnderLock());
    EXPECT_TRUE(LockFree());
    EXPECT_EQ(Hw().pkg_has_signing_seg, 1);
    EXPECT_TRUE(LogHas(lines, "Segment ID 16"));
    EXPECT_TRUE(LogHas(lines, "Signature type 1"));
}

TEST_F(HalvPkgLoadTest, Download_SignedRunsOutsideTheSegment_Refused) {
    // The device segment's table has 2 buffers (the configuration buffer and the metadata buffer).
    const struct {
        // The runs start at or end behind the table's 2 buffers. 1 + 0xFFFFFFFF wraps to 0 in 32
        // bits and would pass a plain sum. Segment 7 does not exist, and segment 1 is the signing
        // segment itself, which is not a device segment.
        uint32_t Index, Start, Count;
    } cases[] = {{0, 2, 1}, {0, 0, 3}, {0, 1, 0xFFFFFFFF}, {7, 0, 1}, {1, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Index) + ":" + std::to_string(c.Start) + "+" + std::to_string(c.Count));
        Start();
        hp::Package package = hp::SignedPackage({{0x10, 1}});
        package.Segments[1].SignedSegIndex = c.Index;
        package.Segments[1].SignedBufStart = c.Start;
        package.Segments[1].SignedBufCount = c.Count;
        Image image(package.Build());
        EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_ERR);
        // The signature goes out before the run it covers is resolved, so one buffer has been sent
        // when the load fails. The lock must be given back all the same.
        EXPECT_EQ(Fw().Downloads.size(), 1u);  // the signature only
        EXPECT_TRUE(LockFree());
        Stop();
    }
}

TEST_F(HalvPkgLoadTest, SigningSegmentsOfAnotherType_RefusedBeforeAnythingIsSent) {
    Start();
    // One signing segment has the right segment type with the wrong signature, the other the right
    // signature for the wrong type. Both must agree within one segment, so the two halves may not
    // be combined into a match.
    Image image(hp::SignedPackage({{0x10, 2}, {0x17, 1}}).Build());
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_ERR);
    EXPECT_EQ(Commands(0x0C40), 0u);
    EXPECT_EQ(Commands(0x0008), 0u);
    EXPECT_EQ(Commands(0x0C43), 0u);
    EXPECT_EQ(Hw().seg, nullptr);
}

TEST_F(HalvPkgLoadTest, MacType3_UsesSegment17AndSignatureType3) {
    Start("", 0x1002);
    // The package has the 0x10 device segment at 0, the signing segment at 1 and, after the push
    // below, the 0x17 device segment at 2. The signing segment is therefore pointed at index 2.
    hp::Package package = hp::SignedPackage({{0x17, 3}});
    hp::StandardOptions mt3;
    mt3.SegmentType = 0x17;
    mt3.Name = "MT3";
    package.Segments.push_back(hp::StandardPackage(mt3).Segments[0]);
    package.Segments[1].SignedSegIndex = 2;
    hp::Layout layout;
    std::vector<uint8_t> bytes = package.Build(&layout);
    Image image(bytes);
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
    EXPECT_EQ(Hw().pkg_seg_id, 0x17u);
    EXPECT_EQ(Hw().pkg_sign_type, 3u);
    ASSERT_EQ(Fw().Downloads.size(), 2u);
    // Download 0 is the signature. Download 1 must come from segment 2, which shows that the
    // segment index in the signing segment is followed and not simply the first device segment
    // used.
    EXPECT_EQ(Fw().Downloads[1].Buffer, BuffersOf(bytes, layout, 2, 0, 1)[0]);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(Hw().seg), image.Data() + layout.SegmentOffsets[2]);
}

TEST_F(HalvPkgLoadTest, FirstBufferIsMetadata_NothingSentNoLock) {
    Start();
    // The image names the firmware's NVM package, which stays active.
    hp::Package package = OneSegment({}, {BufferOf({SectionOf(0x80000018, hp::Labels({{1, "A"}})),
                                                    SectionOf(1, hp::Metadata({1, 3, 1, 0}, "HALV NVM Package"))})});
    Image image(package.Build());
    // The label section comes first in the buffer, so its type marks the buffer as metadata
    // although a type 1 section follows. With nothing to send the load still succeeds, because the
    // active package has the image's name and version.
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
    EXPECT_EQ(Commands(0x0C40), 0u);
    EXPECT_EQ(Commands(0x0008), 0u);
    EXPECT_TRUE(Fw().Uploads.empty());  // the VLAN mode is not set
    EXPECT_NE(Hw().seg, nullptr);
}

TEST_F(HalvPkgLoadTest, ActivePackageAfterTheDownload_GivesTheState) {
    // The image is version 1.3.30.0. Equal name and version mean the same package. Another name or
    // a difference behind the second number is still compatible. A different first or second
    // number is an error, because the tables in the image would not fit the package that is
    // running.
    const struct {
        const char* Name;
        bool NoWork;
        std::array<uint8_t, 4> Active;
        std::string ActiveName;
        int32_t State;
        uint32_t Downloads;
    } cases[] = {
        {"no work, the same package", true, {1, 3, 30, 0}, "HALV OS Default Package", HALV_PKG_SAME_ACTIVE, 0},
        {"no work, another name", true, {1, 3, 30, 0}, "Other", HALV_PKG_COMPAT_ACTIVE, 0},
        {"no work, 1.3.0.5", true, {1, 3, 0, 5}, "HALV OS Default Package", HALV_PKG_COMPAT_ACTIVE, 0},
        {"no work, 1.4", true, {1, 4, 0, 0}, "HALV OS Default Package", HALV_PKG_ERR, 0},
        {"no work, 2.3", true, {2, 3, 30, 0}, "HALV OS Default Package", HALV_PKG_ERR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        // The emulated firmware then answers the lock request with "no work", meaning that a
        // package is already loaded. The outcome depends on the active package alone, and no
        // buffer is sent.
        Adapter().Resources[4].NoWork = c.NoWork;
        ActivePackage(c.Active, c.ActiveName);
        Image image(hp::StandardPackage().Build());
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), c.State);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        EXPECT_EQ(Fw().Downloads.size(), c.Downloads);
        EXPECT_TRUE(LogHas(lines, "Global config lock: No work to do"));
        EXPECT_TRUE(LogHas(lines, "package previously loaded - no work."));
        EXPECT_EQ(Commands(0x0009), 0u);  // not held, not released
        // The segment pointer is kept for the successful states only, so a failed load leaves no
        // package in use.
        EXPECT_EQ(Hw().seg != nullptr, halv_is_init_pkg_successful(c.State));
        if (halv_is_init_pkg_successful(c.State)) {
            EXPECT_EQ(Hw().blk[0].xlt1.t[5], 1);  // tables filled
        } else {
            EXPECT_TRUE(LogHas(lines, "package load failed, -14"));
        }
        Stop();
    }
}

TEST_F(HalvPkgLoadTest, SegmentVersionAgainstTheNvmPackage) {
    // The segment's version is compared with the NVM package 1.3 by its first two numbers. A
    // higher first or second number is refused, an older 1.2 is accepted, and the 9.9 behind it
    // plays no part.
    const struct {
        halvpkgtest::Version Segment;
        int32_t State;
    } cases[] = {
        {{1, 4, 0, 0}, HALV_PKG_NVM_MISMATCH},
        {{2, 3, 0, 0}, HALV_PKG_NVM_MISMATCH},
        {{1, 3, 0, 0}, HALV_PKG_LOADED},
        {{1, 2, 9, 9}, HALV_PKG_LOADED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Segment.Major) + "." + std::to_string(c.Segment.Minor));
        Start();  // the NVM package is 1.3.1.0
        hp::StandardOptions options;
        options.SegmentVersion = c.Segment;
        Image image(hp::StandardPackage(options).Build());
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), c.State);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        const bool refused = c.State == HALV_PKG_NVM_MISMATCH;
        EXPECT_EQ(LogHas(lines, "OS package is not compatible with NVM."), refused);
        // The check is made before the download: a refused package sends no buffer at all.
        EXPECT_EQ(Commands(0x0C40) == 0, refused);
        Stop();
    }
    // Without an in-NVM entry the package is compatible.
    Start();
    // Clears the flag on the entry that Start left in the list. Now there is nothing to compare
    // with, and even version 4.0 is loaded.
    Adapter().Package.List[0].InNvm = false;
    hp::StandardOptions options;
    options.SegmentVersion = {4, 0, 0, 0};
    Image image(hp::StandardPackage(options).Build());
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
}

TEST_F(HalvPkgLoadTest, FirmwareReturnCodes24To28_StatesWithTheErrorOffsetLogged) {
    const struct {
        uint16_t Code;
        int32_t State;
    } cases[] = {{24, -9}, {25, -10}, {26, -11}, {27, -12}, {28, -13}, {14, HALV_PKG_ERR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        Start();
        // The error is set for download 1, counted from 0, so the first buffer succeeds and the
        // second fails. The offset 0x1234 appears in the log as 4660, followed by the information
        // value 77.
        Fw().DownloadError = emu::EmuHalvPackageState::Error{1, c.Code, 0x1234, 77};
        hp::Package package = hp::StandardPackage();
        package.Segments[0].Add(0x31, std::vector<uint8_t>(3000, 0x31));
        Image image(package.Build());
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        // Codes 24 to 28 have states of their own, while code 14 falls back to the general error.
        // The log shows -100 for the failed command in each case; the code itself shows only
        // through the state.
        EXPECT_EQ(halv_copy_and_init_pkg(&Hw(), image.Data(), image.Size()), c.State);
        const std::vector<std::string> lines = Log.Lines(Host->host());
        EXPECT_TRUE(LogHas(lines, "Pkg download failed: err -100 off 4660 inf 77"));
        EXPECT_TRUE(LogHas(lines, "package load failed, " + std::to_string(c.State)));
        EXPECT_EQ(Fw().Downloads.size(), 2u);  // no retry after the failed second buffer
        EXPECT_TRUE(LockFree());
        // The copying variant owns its copy and has to free it on failure and clear pointer, size
        // and segment together, or the segment would point into freed memory.
        EXPECT_EQ(Hw().pkg_copy, nullptr);
        EXPECT_EQ(Hw().pkg_size, 0u);
        EXPECT_EQ(Hw().seg, nullptr);
        Stop();
    }
}

// The global configuration lock is held by another program for two more seconds: the download
// waits for it on the virtual clock and then goes on under it.
TEST_F(HalvPkgLoadTest, GlobalLockHeldElsewhere_WaitsInVirtualTime) {
    Start();
    Adapter().Resources[4].Owner = emu::EmuHalvResource::kExternal;
    // The foreign owner's hold runs out by the virtual clock, so the test passes two seconds
    // without really waiting for them.
    Adapter().Resources[4].ExpiresNs = Now() + 2'000'000'000ull;
    Image image(hp::StandardPackage().Build());
    const uint64_t start = Now();
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
    EXPECT_GE(Now() - start, 2'000'000'000ull);
    // The lock is polled, so it is taken somewhat after it becomes free. The upper bound limits
    // that delay to less than a second.
    EXPECT_LT(Now() - start, 3'000'000'000ull);
    EXPECT_EQ(Fw().Downloads.size(), 1u);
    EXPECT_TRUE(AllUnderLock());
    EXPECT_TRUE(LockFree());
}

TEST_F(HalvPkgLoadTest, PackageList_AtMostFourEntriesWhateverTheCount) {
    // The fault makes the answer's entry count wrong. The list below has five entries, and four is
    // the most that may be read and logged.
    Start("fault_0x0C43=badcount");
    Fw().List = {{{1, 3, 9, 0}, "A", 1, true, false, false, true},
                 {{1, 3, 8, 0}, "B", 2, false, false, true, false},
                 {{1, 3, 7, 0}, "C", 3, false, false, false, false},
                 {{1, 3, 6, 0}, "D", 4, true, true, true, true},
                 {{1, 3, 5, 0}, "E", 5, false, true, false, false}};
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    ASSERT_EQ(halv_get_pkg_info(&Hw()), HALV_SUCCESS);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_TRUE(LogHas(lines, "Pkg[0]: 1.3.9.0,A,MN"));
    EXPECT_TRUE(LogHas(lines, "Pkg[1]: 1.3.8.0,B,B"));
    EXPECT_TRUE(LogHas(lines, "Pkg[2]: 1.3.7.0,C,"));
    EXPECT_TRUE(LogHas(lines, "Pkg[3]: 1.3.6.0,D,ABMN"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Pkg[", 0) == 0; }),
              4);
    // D and E are both marked active. E is the fifth entry and is not read, so the active package
    // remains D with track id 4.
    EXPECT_EQ(Hw().active_track_id, 4u);
    EXPECT_EQ(Hw().active_pkg_ver.update, 6);
    EXPECT_EQ(Hw().active_pkg_in_nvm, 1);
}

TEST_F(HalvPkgLoadTest, PackageList_CommandFails_MinusFourteen) {
    Start("fault_0x0C43=14");
    EXPECT_EQ(halv_get_pkg_info(&Hw()), HALV_PKG_ERR);
    Image image(hp::StandardPackage().Build());
    // Loading needs the list to compare the package with the NVM, so a failing list command stops
    // it before a download.
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_ERR);  // the compatibility check
    EXPECT_EQ(Commands(0x0C40), 0u);
}

TEST_F(HalvPkgLoadTest, CopyAndInit_KeepsTheCopyOnSuccessOnly) {
    Start();
    std::vector<uint8_t> bytes = hp::StandardPackage().Build();
    // A null pointer or a length of 0 is a general error; the invalid state is kept for images
    // that were read and failed verification.
    EXPECT_EQ(halv_copy_and_init_pkg(&Hw(), nullptr, 10), HALV_PKG_ERR);
    EXPECT_EQ(halv_copy_and_init_pkg(&Hw(), bytes.data(), 0), HALV_PKG_ERR);
    std::vector<uint8_t> invalid = bytes;
    invalid[0] = 2;
    EXPECT_EQ(halv_copy_and_init_pkg(&Hw(), invalid.data(), static_cast<uint32_t>(invalid.size())), HALV_PKG_INVALID);
    EXPECT_EQ(Hw().pkg_copy, nullptr);

    ASSERT_EQ(halv_copy_and_init_pkg(&Hw(), bytes.data(), static_cast<uint32_t>(bytes.size())), HALV_PKG_LOADED);
    // The copy must be a separate allocation, as the caller may change or free its own bytes after
    // the call.
    uint8_t* first = Hw().pkg_copy;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, bytes.data());
    EXPECT_EQ(Hw().pkg_size, bytes.size());
    // The single segment starts behind the 12-byte package header, so a segment pointer at copy +
    // 12 shows that the copy is in use and not the caller's image.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(Hw().seg), first + 12);
    EXPECT_EQ(std::vector<uint8_t>(first, first + bytes.size()), bytes);

    // Loaded again: the firmware answers "no work" with the same package active; the new copy
    // replaces the first, which is freed (LeakSanitizer).
    ASSERT_EQ(halv_copy_and_init_pkg(&Hw(), bytes.data(), static_cast<uint32_t>(bytes.size())), HALV_PKG_SAME_ACTIVE);
    EXPECT_NE(Hw().pkg_copy, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(Hw().seg), Hw().pkg_copy + 12);
}

// A failed load of a copy leaves no tunnel entry pointing into the freed copy: the tunnel table is
// rebuilt from the package in use.
TEST_F(HalvPkgLoadTest, CopyAndInit_FailedLoad_TunnelsBackOnThePackageInUse) {
    Start();
    std::vector<uint8_t> bytes = hp::StandardPackage().Build();
    ASSERT_EQ(halv_copy_and_init_pkg(&Hw(), bytes.data(), static_cast<uint32_t>(bytes.size())), HALV_PKG_LOADED);
    // After the first load the firmware would answer "no work" and the second package would not be
    // sent at all. Clearing the flag makes the second load reach the failing download.
    Adapter().Resources[4].NoWork = false;
    // The downloads so far serve as the index, so the very next buffer fails. Code 25 gives the
    // state 15 - 25 = -10.
    Fw().DownloadError = emu::EmuHalvPackageState::Error{static_cast<uint32_t>(Fw().Downloads.size()), 25, 0, 0};
    hp::StandardOptions other;
    other.Name = "Other";
    std::vector<uint8_t> second = hp::StandardPackage(other).Build();
    EXPECT_EQ(halv_copy_and_init_pkg(&Hw(), second.data(), static_cast<uint32_t>(second.size())), -10);
    // Keeps the loop below from passing without having looked at a single entry.
    ASSERT_GT(Hw().tnl.count, 0);
    for (uint32_t i = 0; i < Hw().tnl.count; ++i) {
        const uint8_t* at = reinterpret_cast<uint8_t*>(Hw().tnl.tbl[i].boost_entry);
        // The entries must lie in the first package's copy, which is still the current one.
        // Pointers left from the second copy would refer to memory freed with it.
        EXPECT_TRUE(at >= Hw().pkg_copy && at < Hw().pkg_copy + Hw().pkg_size);
    }
    // Opening a tunnel works from the rebuilt table, so it confirms that the entries can be used
    // and not just that they point to the right place.
    EXPECT_EQ(halv_create_tunnel(&Hw(), 0, 4789), HALV_SUCCESS);
}

TEST_F(HalvPkgLoadTest, UploadSection_ReadsTheParserMetadataOfTheActivePackage) {
    for (const bool dvm : {false, true}) {
        SCOPED_TRACE(dvm);
        Start();
        hp::StandardOptions options;
        options.DoubleVlan = dvm;
        Image image(hp::StandardPackage(options).Build());
        ASSERT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
        void* section = nullptr;
        // The 28 bytes are a 4-byte section header and a 24-byte entry. The same buffer carries
        // the request to the firmware and receives the answer.
        halv_buf_build* bld = halv_pkg_buf_alloc_single_section(&Hw(), 58, 28, &section);
        ASSERT_NE(bld, nullptr);
        pl::Put16(static_cast<uint8_t*>(section), 1);
        ASSERT_EQ(halv_aq_upload_section(&Hw(), reinterpret_cast<halv_buf_hdr*>(halv_pkg_buf(bld)), 4096, nullptr),
                  HALV_SUCCESS);
        const uint8_t* entry = static_cast<uint8_t*>(section) + 4;
        // Bit 183 is bit 7 of entry byte 22, since 22 x 8 + 7 = 183. It tells whether the package
        // supports double VLAN.
        EXPECT_EQ((entry[183 / 8] >> (183 % 8) & 1) != 0, dvm);
        // The load asked the same: with support the port was set to single VLAN mode.
        EXPECT_EQ(Adapter().Pipeline.VlanModeSets.size(), dvm ? 1u : 0u);
        EXPECT_EQ(pl::Get16(static_cast<uint8_t*>(section)), 1);
        halv_pkg_buf_free(&Hw(), bld);
        Stop();
    }
}

TEST_F(HalvPkgLoadTest, UpdatePackage_UnderTheChangeLock_DataEndLengthsAndLastBit) {
    Start();
    halv_buf bufs[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        halv_buf_build* bld = halv_pkg_buf_alloc_single_section(&Hw(), 0x99, static_cast<uint16_t>(5 + i), nullptr);
        // The buffer is copied out by value, because freeing the builder on the next line also
        // ends the buffer inside it. The section pointer is not needed, so null is passed for it
        // above.
        ASSERT_NE(bld, nullptr);
        bufs[i] = *halv_pkg_buf(bld);
        halv_pkg_buf_free(&Hw(), bld);
    }
    ASSERT_EQ(halv_update_pkg(&Hw(), bufs, 2), HALV_SUCCESS);
    const auto& updates = Adapter().Pipeline.Updates;
    ASSERT_EQ(updates.size(), 2u);
    // An update sends the buffer up to its data end and not the full 4,096 bytes: 12 + 5 = 17 and
    // 12 + 6 = 18.
    EXPECT_EQ(updates[0].Bytes.size(), 17u);
    EXPECT_EQ(updates[1].Bytes.size(), 18u);
    EXPECT_FALSE(updates[0].Last);
    EXPECT_TRUE(updates[1].Last);
    // The change lock is taken once for the whole run, not once for each buffer.
    EXPECT_EQ(Commands(0x0008), 1u);
    EXPECT_EQ(Adapter().Resources[3].Owner, emu::EmuHalvResource::kFree);
}

TEST_F(HalvPkgLoadTest, UpdatePackage_FailureEndsTheRunAndReleasesTheLock) {
    Start("fault_0x0C42=14");
    halv_buf bufs[2] = {};
    for (auto& buf : bufs) {
        halv_buf_build* bld = halv_pkg_buf_alloc_single_section(&Hw(), 0x99, 5, nullptr);
        ASSERT_NE(bld, nullptr);
        buf = *halv_pkg_buf(bld);
        halv_pkg_buf_free(&Hw(), bld);
    }
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_update_pkg(&Hw(), bufs, 2), HALV_ERR_AQ_ERROR);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    // The first failure ends the run, so the second buffer is not sent. The lock must be released
    // on this path too.
    EXPECT_EQ(Commands(0x0C42), 1u);
    EXPECT_EQ(Adapter().Resources[3].Owner, emu::EmuHalvResource::kFree);
    // The match stops before the offset, which this test leaves open, and checks that the failure
    // is logged once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Update pkg failed: err -100 off ", 0) == 0; }),
              1);
}

TEST_F(HalvPkgLoadTest, GlobalConfigLock_NoWorkForReadAndWrite) {
    Start();
    ASSERT_EQ(halv_acquire_global_cfg_lock(&Hw(), HALV_RES_READ), HALV_SUCCESS);
    // Owner 0 is this adapter's function number, which is different from the value for a free
    // resource.
    EXPECT_EQ(Adapter().Resources[4].Owner, 0);
    halv_release_global_cfg_lock(&Hw());
    EXPECT_TRUE(LockFree());
    Adapter().Resources[4].NoWork = true;
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    // "No work" comes back as a status of its own and not as success: the lock is not held then,
    // so the caller must not release it. The answer does not depend on read or write access.
    EXPECT_EQ(halv_acquire_global_cfg_lock(&Hw(), HALV_RES_READ), HALV_ERR_AQ_NO_WORK);
    EXPECT_EQ(halv_acquire_global_cfg_lock(&Hw(), HALV_RES_WRITE), HALV_ERR_AQ_NO_WORK);
    const std::vector<std::string> lines = Log.Lines(Host->host());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Global config lock: No work to do"), 2);
}

TEST_F(HalvPkgLoadTest, SigningSegmentBufferCountBeyondItsBuffers_SendsTheBuffersItHolds) {
    Start();
    hp::Package package = hp::SignedPackage({{0x10, 1}});
    package.Segments[1].BufCount = 0x10000;
    Image image(package.Build());
    // The count of 65,536 is cut to the one buffer the signing segment really holds, and the load
    // goes on with it and does not fail.
    EXPECT_EQ(halv_init_pkg(&Hw(), image.Data(), image.Size()), HALV_PKG_LOADED);
    ASSERT_EQ(Fw().Downloads.size(), 2u);  // one signature buffer, one configuration buffer
    EXPECT_EQ(LastBits(), (std::vector<bool>{false, true}));
}

// ---- package information from the image ----

TEST(HalvPkgInfoTest, MetadataAndSegmentFromTheImage) {
    halv_hw hw{};
    // There is no adapter here, so the MAC type is set by hand. Type 5 selects segment 0x10 with
    // signature type 2.
    hw.mac_type = 5;
    hp::StandardOptions options;
    options.Name = std::string(28, 'N');  // fills the 28 bytes without a terminator
    options.PackageVersion = {1, 3, 4, 5};
    hp::Package package = hp::StandardPackage(options);
    package.Segments[0].Id = "a segment name of more than twenty-eight bytes";
    Image image(package.Build());
    ASSERT_EQ(halv_init_pkg_info(&hw, image.Header()), HALV_SUCCESS);
    EXPECT_EQ(hw.pkg_seg_id, 0x10u);
    EXPECT_EQ(hw.pkg_sign_type, 2u);
    EXPECT_EQ(hw.pkg_ver.draft, 5);
    // Building a string without a length needs a terminator, so this shows that one was added
    // behind the 28 characters the image provides.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hw.pkg_name)), std::string(28, 'N'));
    // The segment name is cut to the 28 bytes of its field and has no terminator, so the length is
    // given here explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hw.seg_id), 28), "a segment name of more than ");

    // No segment of the MAC type, no metadata section, a metadata section shorter than its record.
    hw.mac_type = 3;
    // MAC type 3 needs segment 0x17, which this image does not have.
    EXPECT_EQ(halv_init_pkg_info(&hw, image.Header()), HALV_PKG_INVALID);
    hw.mac_type = 0;
    Image bare(OneSegment({BufferOf({SectionOf(7, {1})})}).Build());
    EXPECT_EQ(halv_init_pkg_info(&hw, bare.Header()), HALV_PKG_INVALID);
    hp::Section short_meta = SectionOf(1, {1, 3, 7, 0, 'X'});
    short_meta.Offset = 4091;
    Image shortened(OneSegment({BufferOf({short_meta})}).Build());
    ASSERT_EQ(halv_init_pkg_info(&hw, shortened.Header()), HALV_SUCCESS);
    EXPECT_EQ(hw.pkg_ver.update, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hw.pkg_name)), "X");
    EXPECT_EQ(halv_init_pkg_info(&hw, nullptr), HALV_PKG_ERR);
}

TEST(HalvPkgInfoTest, StateMapping) {
    for (uint32_t code = 20; code < 32; ++code) {
        // Code 24 gives -9 and 28 gives -13. The loop also covers the codes on both sides of this
        // range, where the formula must not be applied.
        const int32_t expected = code >= 24 && code <= 28 ? 15 - static_cast<int32_t>(code) : HALV_PKG_ERR;
        EXPECT_EQ(halv_map_aq_err_to_pkg_state(code), expected) << code;
    }
    // The successful states 0, -2 and -4 have failures between them, so success cannot be tested
    // by comparing against a limit.
    for (int32_t state = -20; state <= 2; ++state)
        EXPECT_EQ(halv_is_init_pkg_successful(state), state == 0 || state == -2 || state == -4) << state;
}

}  // namespace

}  // namespace halvpkg_test
