// The 100G module's package operations through the public API on the emulated 100G adapter
// ("model=halv") opened in the utility's tools mode: download (loaded, already loaded, security
// refusal), the active package's identity, the identity an image carries, the read-back into an
// image and the self test. Damaged images lie in allocations of exactly their size, so
// AddressSanitizer catches any read or write past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/halvopened.h"
#include "support/halvpackage.h"

namespace halvpkgload_test {

namespace {

namespace hp = halvpkgtest;
namespace pl = emu::halvpkg;

// The identity fields of a metadata section, counted from its start.
constexpr uint32_t kPkgLoadMetaVersion = 44, kPkgLoadMetaName = 52, kPkgLoadMetaId = 80, kPkgLoadMetaBytes = 84;

// A metadata section that names the package both ways: the loader's record at its start and the
// identity fields the image reader takes from bytes 44-83.
std::vector<uint8_t> PkgLoadMetadata(hp::Version version, const std::string& name, uint32_t id) {
    std::vector<uint8_t> data = hp::Metadata(version, name);
    data.resize(kPkgLoadMetaBytes, 0);
    data[kPkgLoadMetaVersion] = version.Major;
    data[kPkgLoadMetaVersion + 1] = version.Minor;
    data[kPkgLoadMetaVersion + 2] = version.Update;
    data[kPkgLoadMetaVersion + 3] = version.Draft;
    std::memcpy(&data[kPkgLoadMetaName], name.data(), std::min<size_t>(name.size(), 28));
    pl::Put32(&data[kPkgLoadMetaId], id);
    return data;
}

hp::Package PkgLoadPackage(const std::string& name = "HALV Test Package", uint32_t id = 0xA5A50042) {
    hp::Package package = hp::StandardPackage();
    hp::Section& meta = package.Segments[0].Buffers[0].Sections[0];
    EXPECT_EQ(meta.Type, pl::kSidMetadata);
    meta.Data = PkgLoadMetadata({1, 3, 30, 0}, name, id);
    return package;
}

// Image bytes in an allocation of exactly their size.
struct PkgLoadImage {
    explicit PkgLoadImage(const std::vector<uint8_t>& bytes)
        : Size(static_cast<uint32_t>(bytes.size())), Bytes(new uint8_t[std::max<size_t>(bytes.size(), 1)]) {
        std::copy(bytes.begin(), bytes.end(), Bytes.get());
    }
    uint32_t Size;
    std::unique_ptr<uint8_t[]> Bytes;
};

class HalvPkgOpsTest : public HalvOpenedTest {
protected:
    void SetUp() override { Open(); }
};

TEST_F(HalvPkgOpsTest, DownloadThenActiveIdentity) {
    PkgLoadImage image(PkgLoadPackage().Build());
    ASSERT_EQ(KopWriteFlexpakPackage(Handle, image.Bytes.get(), image.Size), KOP_SUCCESS);
    EXPECT_FALSE(Adapter().Package.Active.empty());

    KOP_FLEXPAK_PACKAGE_INFO info{};
    ASSERT_EQ(KopGetFlexpakPackageInfo(Handle, &info), KOP_SUCCESS);
    const emu::EmuHalvPackageEntry* active = nullptr;
    for (const auto& entry : Adapter().Package.List)
        if (entry.Active) active = &entry;
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(info.Version, info.Version + 4),
              std::vector<uint8_t>(active->Version.begin(), active->Version.end()));
    EXPECT_EQ(std::string(info.Name), active->Name);
    EXPECT_EQ(info.Identifier, active->TrackId);

    // The same package again: the firmware already runs it, which is not an error.
    EXPECT_EQ(KopWriteFlexpakPackage(Handle, image.Bytes.get(), image.Size), KOP_FLEXPAK_PACKAGE_PREVIOUSLY_LOADED_NO);
}

TEST_F(HalvPkgOpsTest, SecurityRefusalAndBadImage) {
    PkgLoadImage image(PkgLoadPackage().Build());
    Adapter().Package.DownloadError = emu::EmuHalvPackageState::Error{0, 24, 0, 0};
    EXPECT_EQ(KopWriteFlexpakPackage(Handle, image.Bytes.get(), image.Size), KOP_FLEXPAK_PACKAGE_SECURITY_ERROR);
    Adapter().Package.DownloadError.reset();

    std::vector<uint8_t> bytes = PkgLoadPackage().Build();
    bytes[0] = 9;  // an unknown format version
    PkgLoadImage bad(bytes);
    EXPECT_EQ(KopWriteFlexpakPackage(Handle, bad.Bytes.get(), bad.Size), KOP_FLEXPAK_PACKAGE_WASNT_LOADED_PROPERLY);
}

// The download's package states as status words: firmware return codes 24 to 28 are security
// refusals, others a failed load; a package the firmware already runs (the same one, or another
// 1.3 package) is "previously loaded", which is not an error.
TEST_F(HalvPkgOpsTest, DownloadStates_MappedToStatusWords) {
    const struct {
        const char* Name;
        uint16_t ReturnCode;  // of the first download command; 0: none
        bool NoWork;          // the global configuration lock answers that the work is done
        std::string Active;   // the name of the active package the firmware lists (with NoWork)
        uint32_t Status;
    } cases[] = {
        {"return code 24", 24, false, "", KOP_FLEXPAK_PACKAGE_SECURITY_ERROR},
        {"return code 28", 28, false, "", KOP_FLEXPAK_PACKAGE_SECURITY_ERROR},
        {"return code 23", 23, false, "", KOP_INVALID_PARAMETER},
        {"return code 29", 29, false, "", KOP_INVALID_PARAMETER},
        {"the same package runs", 0, true, "HALV Test Package", KOP_FLEXPAK_PACKAGE_PREVIOUSLY_LOADED_NO},
        {"another 1.3 package runs", 0, true, "Other Package", KOP_FLEXPAK_PACKAGE_PREVIOUSLY_LOADED_NO},
    };
    PkgLoadImage image(PkgLoadPackage().Build());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        emu::EmuHalvPackageState& fw = Adapter().Package;
        fw.DownloadError.reset();
        if (c.ReturnCode != 0)
            fw.DownloadError = emu::EmuHalvPackageState::Error{static_cast<uint32_t>(fw.Downloads.size()), c.ReturnCode, 0, 0};
        Adapter().Resources[4].NoWork = c.NoWork;
        if (c.NoWork) {
            fw.List = {{{1, 3, 30, 0}, c.Active, 0x1234, false, true, false, false},
                       {{1, 3, 1, 0}, "HALV NVM Package", 0xC0000001, true, false, true, false}};
        }
        EXPECT_EQ(KopWriteFlexpakPackage(Handle, image.Bytes.get(), image.Size), c.Status);
    }
}

TEST_F(HalvPkgOpsTest, InfoFromImage) {
    PkgLoadImage image(PkgLoadPackage("Name From Image", 0x01020304).Build());
    KOP_FLEXPAK_PACKAGE_INFO info{};
    ASSERT_EQ(KopGetFlexpakPackageInfoFromBuffer(Handle, image.Bytes.get(), image.Size, &info), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(info.Version, info.Version + 4), (std::vector<uint8_t>{1, 3, 30, 0}));
    EXPECT_STREQ(info.Name, "Name From Image");
    EXPECT_EQ(info.Identifier, 0x01020304u);
    // Nothing went to the firmware.
    EXPECT_TRUE(Adapter().Package.Downloads.empty());

    // No metadata section in the device segment.
    hp::Package bare = PkgLoadPackage();
    bare.Segments[0].Buffers[0].Sections.erase(bare.Segments[0].Buffers[0].Sections.begin());
    PkgLoadImage without(bare.Build());
    EXPECT_EQ(KopGetFlexpakPackageInfoFromBuffer(Handle, without.Bytes.get(), without.Size, &info),
              KOP_FLEXPAK_PACKAGE_BAD);
}

// Images whose counts, offsets and sizes point outside them are refused without reading past them.
TEST_F(HalvPkgOpsTest, InfoFromDamagedImages) {
    hp::Layout layout;
    const std::vector<uint8_t> sound = PkgLoadPackage().Build(&layout);
    const uint32_t seg = layout.SegmentOffsets[0];
    const uint32_t table = layout.BufferTables[0];
    const uint32_t first = layout.BufferOffsets[0][0];
    const struct {
        const char* What;
        uint32_t At;  // where a u32 or u16 is patched (0: nothing)
        uint32_t Value;
        bool Wide;
        size_t Length;  // 0: the whole image
        uint32_t Expected;
    } cases[] = {
        {"shorter than a header", 0, 0, true, 11, KOP_INVALID_PARAMETER},
        {"no segments", 4, 0, true, 0, KOP_FLEXPAK_PACKAGE_BAD},
        {"offset list past the end", 4, 0x40000000, true, 0, KOP_INVALID_PARAMETER},
        {"segment offset past the end", 8, 0xFFFFFFF0, true, 0, KOP_INVALID_PARAMETER},
        {"segment size past the end", seg + 8, 0xFFFFFFFF, true, 0, KOP_INVALID_PARAMETER},
        {"image shorter than its segment", 0, 0, true, sound.size() - 1, KOP_INVALID_PARAMETER},
        {"buffer count past the segment", table, 0xFFFFFFFF, true, 0, KOP_SUCCESS},
        {"section count past the buffer", first, 0xFFFF, false, 0, KOP_SUCCESS},
        {"metadata offset at the buffer's end", first + 4 + 4, 4090, false, 0, KOP_FLEXPAK_PACKAGE_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> bytes = sound;
        if (c.At != 0) {
            if (c.Wide)
                pl::Put32(&bytes[c.At], c.Value);
            else
                pl::Put16(&bytes[c.At], static_cast<uint16_t>(c.Value));
        }
        if (c.Length != 0) bytes.resize(c.Length);
        PkgLoadImage image(bytes);
        KOP_FLEXPAK_PACKAGE_INFO info{};
        EXPECT_EQ(KopGetFlexpakPackageInfoFromBuffer(Handle, image.Bytes.get(), image.Size, &info), c.Expected);
    }
    EXPECT_EQ(KopGetFlexpakPackageInfoFromBuffer(Handle, nullptr, 100, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(HalvPkgOpsTest, ReadBackStopsAtMetadataBuffers) {
    PkgLoadImage image(PkgLoadPackage().Build());
    ASSERT_EQ(KopWriteFlexpakPackage(Handle, image.Bytes.get(), image.Size), KOP_SUCCESS);
    Adapter().Package.Uploads.clear();

    hp::Layout layout;
    std::vector<uint8_t> blank = PkgLoadPackage().Build(&layout);
    // Clear the data of the first buffer's first two sections (metadata and a pipeline table):
    // the read-back must bring it back.
    const std::vector<uint8_t> expected = blank;
    const uint32_t first = layout.BufferOffsets[0][0];
    for (uint32_t section = 0; section < 2; ++section) {
        const uint32_t entry = first + 4 + 8 * section;
        const uint16_t at = static_cast<uint16_t>(blank[entry + 4] | blank[entry + 5] << 8);
        const uint16_t size = static_cast<uint16_t>(blank[entry + 6] | blank[entry + 7] << 8);
        std::fill(blank.begin() + first + at, blank.begin() + first + at + size, 0);
    }
    ASSERT_NE(blank, expected);
    Adapter().Package.UploadLengths.clear();
    PkgLoadImage target(blank);
    ASSERT_EQ(KopReadFlexpakPackageSelected(Handle, target.Bytes.get(), target.Size), KOP_SUCCESS);
    const std::vector<uint8_t> read(target.Bytes.get(), target.Bytes.get() + target.Size);
    EXPECT_EQ(std::mismatch(read.begin(), read.end(), expected.begin()).first - read.begin(),
              static_cast<std::ptrdiff_t>(read.size()));
    // Only configuration buffers went up: no metadata-buffer section type among the uploads.
    ASSERT_FALSE(Adapter().Package.Uploads.empty());
    for (uint32_t type : Adapter().Package.Uploads) EXPECT_EQ(type & 0x80000000u, 0u);
    // Each buffer went up as far as its data end.
    const std::vector<uint32_t>& lengths = Adapter().Package.UploadLengths;
    ASSERT_FALSE(lengths.empty());
    ASSERT_LE(lengths.size(), layout.BufferOffsets[0].size());
    for (size_t b = 0; b < lengths.size(); ++b) {
        const uint32_t at = layout.BufferOffsets[0][b];
        const uint32_t end = uint32_t{expected[at + 2]} | uint32_t{expected[at + 3]} << 8;
        EXPECT_EQ(lengths[b], end) << b;
        EXPECT_LT(lengths[b], 4096u) << b;
    }

    // A buffer count past the segment: only the buffers inside it are filled (the image ends where
    // its allocation does).
    std::vector<uint8_t> counted = expected;
    pl::Put32(&counted[layout.BufferTables[0]], 0xFFFFFFFF);
    PkgLoadImage overcounted(counted);
    Adapter().Package.Uploads.clear();
    EXPECT_EQ(KopReadFlexpakPackageSelected(Handle, overcounted.Bytes.get(), overcounted.Size), KOP_SUCCESS);
    EXPECT_FALSE(Adapter().Package.Uploads.empty());

    // An image whose first buffer is a metadata buffer is bad.
    hp::Package metadata_first = PkgLoadPackage();
    std::swap(metadata_first.Segments[0].Buffers, metadata_first.Segments[0].MetadataBuffers);
    PkgLoadImage wrong(metadata_first.Build());
    EXPECT_EQ(KopReadFlexpakPackageSelected(Handle, wrong.Bytes.get(), wrong.Size), KOP_FLEXPAK_PACKAGE_BAD);
}

TEST_F(HalvPkgOpsTest, SelfTest) {
    PkgLoadImage image(PkgLoadPackage().Build());
    EXPECT_EQ(KopTestFlexpakPackage(Handle, image.Bytes.get(), image.Size), KOP_SUCCESS);

    // Two sections of one type: the firmware answers the first one's data for both, so the
    // read-back differs at the second.
    hp::Package twice = PkgLoadPackage("HALV Twice Package");
    twice.Segments[0].Add(0x77, std::vector<uint8_t>(16, 0x11));
    twice.Segments[0].Add(0x77, std::vector<uint8_t>(16, 0x22));
    PkgLoadImage differing(twice.Build());
    EXPECT_EQ(KopTestFlexpakPackage(Handle, differing.Bytes.get(), differing.Size), KOP_COULD_NOT_READ_FLEXPAK_PACKAGE);
}

// A refused request for the global configuration lock leaves it not held: nothing is downloaded
// and the download fails.
TEST_F(HalvPkgOpsTest, LockRefused_NothingDownloaded) {
    PkgLoadImage image(PkgLoadPackage().Build());
    for (uint16_t code : {14, 1}) {
        SCOPED_TRACE(code);
        emu::EmuCommandFault refusal;
        refusal.ReturnCode = code;
        Adapter().Faults[0x0008] = refusal;
        const uint32_t releases = Adapter().CommandCounts[0x0009];
        EXPECT_EQ(KopWriteFlexpakPackage(Handle, image.Bytes.get(), image.Size), KOP_INVALID_PARAMETER);
        EXPECT_TRUE(Adapter().Package.Downloads.empty());
        EXPECT_EQ(Adapter().CommandCounts[0x0009], releases);  // nothing to release
    }
}

}  // namespace

}  // namespace halvpkgload_test
