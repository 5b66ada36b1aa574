// The page-kept flash bytes of the emulated adapters: every operation is checked against a plain
// byte vector doing the same, and against the pages it should (not) hold; and the store writes a
// page-kept flash as the same bytes as the plain one and reads it back without its erased pages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devices/emuflashbytes.h"
#include "devices/emustore.h"

namespace emuflashbytes_test {

namespace {

using emu::EmuFlashBytes;
constexpr size_t kPage = EmuFlashBytes::kPageSize;
constexpr size_t kSize = 3 * kPage + 100;  // the last page is short

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST(EmuFlashBytesTest, NewFlashReadsErasedAndHoldsNothing) {
    EmuFlashBytes flash(kSize);
    EXPECT_EQ(flash.size(), kSize);
    EXPECT_EQ(flash.HeldBytes(), 0u);
    EXPECT_TRUE(flash == std::vector<uint8_t>(kSize, 0xFF));
    EXPECT_EQ(flash.Read(kSize - 1), 0xFF);
    EXPECT_EQ(flash.Read(kSize), 0xFF);  // past the end
    EXPECT_EQ(flash.ReadRange(kSize - 2, 4), std::vector<uint8_t>(4, 0xFF));
}

// Each step on the flash and on a plain vector: the bytes agree after every step and the flash holds
// the pages it should.
TEST(EmuFlashBytesTest, OperationsMatchAPlainVector) {
    struct Step {
        const char* Name;
        std::function<void(EmuFlashBytes&, std::vector<uint8_t>&)> Do;
        size_t HeldPages;
    };
    const std::vector<uint8_t> data = Pattern(200, 1);
    const Step steps[] = {
        {"erased bytes written over unwritten pages",
         [](EmuFlashBytes& f, std::vector<uint8_t>&) { f.WriteRange(0, std::vector<uint8_t>(kSize, 0xFF)); }, 0},
        {"a byte across from a page boundary",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) { f.Write(kPage, 0x12), v[kPage] = 0x12; }, 1},
        {"a range across the first boundary",
         [&](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.WriteRange(kPage - 100, data);
             std::memcpy(v.data() + kPage - 100, data.data(), data.size());
         },
         2},
        {"a range past the end keeps what fits",
         [&](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.WriteRange(kSize - 50, data);
             std::memcpy(v.data() + kSize - 50, data.data(), 50);
         },
         3},
        {"programming clears bits only",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) { f.Program(kPage - 1, 0x0F), v[kPage - 1] &= 0x0F; }, 3},
        {"an overlapping move forward",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.Move(kPage - 50, kPage - 100, 150);
             std::memmove(v.data() + kPage - 50, v.data() + kPage - 100, 150);
         },
         3},
        {"erased bytes moved from an unwritten page leave it unwritten",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.Move(2 * kPage - 10, 2 * kPage + 5, 40);
             std::memmove(v.data() + 2 * kPage - 10, v.data() + 2 * kPage + 5, 40);
         },
         3},
        {"a fill across two boundaries",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.Fill(kPage - 8, kPage + 16, 0x00);
             std::memset(v.data() + kPage - 8, 0x00, kPage + 16);
         },
         4},
        {"an erase of a whole page drops it, partial erases keep theirs",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.Fill(kPage - 4, kPage + 8, 0xFF);
             std::memset(v.data() + kPage - 4, 0xFF, kPage + 8);
         },
         3},
        {"a fill past the end",
         [](EmuFlashBytes& f, std::vector<uint8_t>& v) {
             f.Fill(kSize - 10, 100, 0x33);
             std::memset(v.data() + kSize - 10, 0x33, 10);
         },
         3},
        {"a whole erase", [](EmuFlashBytes& f, std::vector<uint8_t>& v) { f.Fill(0, f.size(), 0xFF), v.assign(kSize, 0xFF); },
         0},
    };
    EmuFlashBytes flash(kSize);
    std::vector<uint8_t> plain(kSize, 0xFF);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        step.Do(flash, plain);
        ASSERT_EQ(flash.Bytes(), plain);
        EXPECT_EQ(flash.HeldBytes(), step.HeldPages * kPage);
    }
}

TEST(EmuFlashBytesTest, RangesAtTheEdges) {
    const std::vector<uint8_t> image = Pattern(kSize, 3);
    EmuFlashBytes flash(image);
    EXPECT_TRUE(flash == image);
    EXPECT_EQ(flash.ReadRange(kSize - 4, 8),
              (std::vector<uint8_t>{image[kSize - 4], image[kSize - 3], image[kSize - 2], image[kSize - 1], 0xFF,
                                    0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(flash.Equal(kSize - 4, image.data() + kSize - 4, 4));
    EXPECT_FALSE(flash.Equal(kSize - 4, image.data() + kSize - 4, 5));  // leaves the flash
    EXPECT_FALSE(flash.Equal(kSize + 1, image.data(), 0));
    // Out of range writes are dropped.
    flash.Write(kSize, 0x00);
    flash.Program(kSize + kPage, 0x00);
    EXPECT_TRUE(flash == image);
    // Copies compare by content, whichever pages they hold.
    EmuFlashBytes copy = flash;
    EXPECT_TRUE(copy == flash);
    copy.Write(kPage + 1, static_cast<uint8_t>(~image[kPage + 1]));
    EXPECT_FALSE(copy == flash);
    EmuFlashBytes erased(kSize), written(kSize);
    written.WriteRange(kPage, Pattern(8, 0));
    written.Fill(kPage, 8, 0xFF);  // held again erased
    EXPECT_TRUE(erased == written);
    EXPECT_FALSE(erased == EmuFlashBytes(kSize + 1));
}

// The file holds the same bytes whether the flash section is page-kept or plain; read back as a
// flash section it holds only the pages that are not erased.
// A word read agrees with its two bytes wherever it falls: in a written page, in an erased one,
// across a page boundary (a written page next to an erased one) and at the end of the flash.
TEST(EmuFlashBytesTest, WordsReadAsTheirTwoBytes) {
    EmuFlashBytes flash(kSize);
    flash.WriteRange(kPage - 2, Pattern(4, 0x30));  // the end of page 0 and the start of page 1
    flash.WriteRange(2 * kPage + 10, Pattern(2, 0x50));
    for (size_t at : {size_t{0}, kPage - 2, kPage - 1, kPage, 2 * kPage - 1, 2 * kPage + 10, 3 * kPage + 5, kSize - 2,
                      kSize - 1, kSize}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(flash.ReadLe16(at), flash.Read(at) | flash.Read(at + 1) << 8);
    }
    EXPECT_EQ(flash.ReadLe16(kPage - 1), 0x3E37);  // across the boundary, low byte first
    EXPECT_EQ(flash.ReadLe16(kSize - 1), 0xFFFF);  // half past the end
}

TEST(EmuFlashBytesTest, StoreWritesTheSameBytesAndReadsBackSparsely) {
    std::vector<uint8_t> image(kSize, 0xFF);
    std::memcpy(image.data() + kPage - 3, "page", 4);
    std::memset(image.data() + 2 * kPage, 0x00, kPage);
    emu::EmuStoreRecord plain, kept;
    plain.Sections["flash"] = image;
    plain.Sections["settings"] = {1, 2};
    plain.Sections["zz"] = {3};
    kept.Flashes["flash"] = EmuFlashBytes(image);
    kept.Sections["settings"] = {1, 2};
    kept.Sections["zz"] = {3};
    const std::vector<uint8_t> bytes = emu::EmuAdapterStore::Encode(plain);
    EXPECT_EQ(emu::EmuAdapterStore::Encode(kept), bytes);
    emu::EmuStoreRecord back;
    std::string why;
    ASSERT_TRUE(emu::EmuAdapterStore::Decode(bytes.data(), bytes.size(), &back, &why, {"flash"})) << why;
    EXPECT_EQ(back, kept);
    EXPECT_EQ(back.Flashes["flash"].HeldBytes(), 3 * kPage);  // pages 0, 1 and the filled page 2
    // Cut short inside the flash section: refused, nothing kept.
    ASSERT_FALSE(emu::EmuAdapterStore::Decode(bytes.data(), bytes.size() / 2, &back, &why, {"flash"}));
    EXPECT_TRUE(back.Flashes.empty());
    EXPECT_TRUE(back.Sections.empty());
}

}  // namespace

}  // namespace emuflashbytes_test
