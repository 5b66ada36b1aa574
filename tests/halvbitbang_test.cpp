// The 100G module's bit-banged SPI flash on a globally blank emulated adapter ("model=halv" with a
// blank flash that the SPI controller cannot read either): the RDA window, the SPI NOR commands as
// the chip receives them, erase, blank-flash programming runs, and the image operations through
// the public dispatchers. Every wait is virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../adapters/module7/halv_bit_bang.h"
#include "devices/halv/halvbitbang.h"
#include "support/halvopened.h"
#include "support/loglines.h"

namespace halvbitbang_test {

namespace {

// The progress callback receives just a percentage and no context pointer, so the values have to
// land in a global. SetUp empties it, which keeps one test's values out of the next test's
// comparison.
std::vector<uint8_t> Global_BitBangProgress;
void BitBangRecordProgress(uint8_t percent) { Global_BitBangProgress.push_back(percent); }

using Frame = std::vector<uint8_t>;

// Tests call OpenBlank first, since BitBang, Chip and Frames reach the emulated hardware through
// Model(). They then compare two views of one operation: the frames the chip received and the
// bytes its memory holds afterwards.
class HalvBitBangTest : public HalvOpenedTest {
protected:
    void SetUp() override { Global_BitBangProgress.clear(); }
    // Shadow RAM and flash with the registers mapped directly: every bit costs some thirty
    // register accesses, which the base driver's register transactions would make slow.
    void OpenBlank() {
        // Both keys matter for reaching mode 5: ImageOperations_OutsideMode5_Refused opens with
        // blank=1 but no read fault and gets mode 4.
        ASSERT_NO_FATAL_FAILURE(
            Open(KOP_INIT_FLASH | KOP_INIT_EEPROM, HalvOpenedFunction(0, "blank=1 spi_read_fault=error")));
    }
    emu::EmuBitBang& BitBang() { return emu::HalvBitBang(Model()); }
    emu::EmuFlashBytes& Chip() { return emu::HalvBitBangChip(Model()).Memory; }
    // Returned by reference so that a test can clear the record between cases and count from zero.
    std::vector<Frame>& Frames() { return BitBang().Frames; }
    // The frames that are not status polls.
    std::vector<Frame> Commands() {
        // How many polls a wait takes depends on timing, so exact comparisons leave them out. An
        // empty frame is kept, so that a select without data shows up as a mismatch instead of
        // vanishing.
        std::vector<Frame> out;
        for (const auto& f : Frames())
            if (f.empty() || f[0] != 0x05) out.push_back(f);
        return out;
    }
    size_t StatusPolls() {
        return static_cast<size_t>(
            std::count_if(Frames().begin(), Frames().end(), [](const Frame& f) { return !f.empty() && f[0] == 0x05; }));
    }
    void StartLog() { Log.Start(Host->host(), KOP_DEBUG_FLASH); }
    // Matches a substring, so a short text such as "ERROR: Invalid parameter" is also found inside
    // the longer messages that begin with it.
    bool LogHas(const std::string& text) {
        const auto lines = Log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // The i >> 8 term makes each 256-byte page differ from the one before it: image[0] is 0, while
    // image[256] is 1792 + 1 = 1793, stored as 1. Data written to or read from the wrong page of a
    // 4 KiB image therefore fails the comparison.
    static std::vector<uint8_t> Pattern(size_t n) {
        std::vector<uint8_t> image(n);
        for (size_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        return image;
    }

    DebugLogCapture Log;
};

TEST_F(HalvBitBangTest, Open_GlobalBlankFlashIsMode5With4KiB) {
    OpenBlank();
    EXPECT_EQ(KopGetFlashProgrammingMode(Handle), 5u);
    uint32_t size = 0;
    ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 4096u);
}

// An image longer than the 4096 bytes this mode covers is accepted, and its tail is left
// unwritten. The byte planted at 4096 proves that neither the erase nor the programming goes past
// the limit.
TEST_F(HalvBitBangTest, WriteFlashImage_ErasesThenWritesTheFirst4KiBInPieces) {
    OpenBlank();
    std::vector<uint8_t> image = Pattern(10000);
    // The stretch covers the end of the piece at 96 and the start of the piece at 128, so both
    // still have bytes to program.
    std::fill(image.begin() + 100, image.begin() + 140, 0xFF);  // a blank stretch sends nothing
    // Pattern puts 35 at offset 5, and programming NOR flash can only clear bits, so without an
    // erase the 0x00 would remain and the comparison below would fail.
    Chip().Write(5, 0x00);                                      // erased first
    Chip().Write(4096, 0x12);                                   // past the image's reach
    ASSERT_EQ(KopWriteFlashImage(Handle, image.data(), static_cast<uint32_t>(image.size()), BitBangRecordProgress),
              KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 4096, Chip().begin()));
    EXPECT_EQ(Chip()[4096], 0x12);

    const std::vector<Frame> commands = Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], Frame({0x06}));
    EXPECT_EQ(commands[1], Frame({0x20, 0x00, 0x00, 0x00}));
    // Looked up in Frames, not Commands, because the poll must come directly after the erase
    // frame. The 0xFF is the filler byte sent while the chip returns its status.
    EXPECT_EQ(Frames()[2], Frame({0x05, 0xFF}));  // the erase is waited for
    // Then write enable and page program pairs, each within 32 bytes of the image.
    size_t programs = 0;
    for (size_t i = 2; i < commands.size(); i += 2) {
        EXPECT_EQ(commands[i], Frame({0x06}));
        // Stops the test before the next line indexes past the end, should a write enable come
        // last without its page program.
        ASSERT_LT(i + 1, commands.size());
        const Frame& p = commands[i + 1];
        ASSERT_GE(p.size(), 5u);
        EXPECT_EQ(p[0], 0x02);
        // The address travels most significant byte first: 0x00, 0x01, 0x20 is 0x120, or 288.
        const uint32_t at = uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        // The size less the opcode and three address bytes is the data length. A program at 140
        // with 20 data bytes gives 12 + 20 = 32 and passes; 21 bytes would spill into the next
        // piece.
        EXPECT_LE(at % 32 + (p.size() - 4), 32u);
        ++programs;
    }
    EXPECT_GE(programs, 127u);  // 128 pieces, one of them partly blank
    EXPECT_EQ(emu::HalvBitBangChip(Model()).IgnoredCommands, 0u);

    // One 0 comes ahead of the 128 per-piece values. Each of those is computed from the piece's
    // start offset, so the last is 4064 * 100 / 4096 = 99 and 100 is not reported.
    std::vector<uint8_t> expected = {0};
    for (uint32_t offset = 0; offset < 4096; offset += 32) expected.push_back(static_cast<uint8_t>(offset * 100 / 4096));
    EXPECT_EQ(Global_BitBangProgress, expected);
    // Literal values guard against an error shared by the loop above and the code under test:
    // offsets 0, 32, 64, 96, 128 and 160 give 0, 0, 1, 2, 3 and 3 after the leading 0.
    EXPECT_EQ(std::vector<uint8_t>(Global_BitBangProgress.begin(), Global_BitBangProgress.begin() + 7),
              std::vector<uint8_t>({0, 0, 0, 1, 2, 3, 3}));
    EXPECT_EQ(Global_BitBangProgress.back(), 99);
}

TEST_F(HalvBitBangTest, ReadFlashImage_ReadsTheChipBackAndRefusesASmallBuffer) {
    OpenBlank();
    const std::vector<uint8_t> image = Pattern(4096);
    Chip().WriteRange(0, image);
    std::vector<uint8_t> buffer(100);
    uint32_t size = 100;
    // The size is checked before the chip is touched: the call stores the needed 4096 in size and
    // sends no frame.
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 4096u);
    EXPECT_TRUE(Frames().empty());
    buffer.assign(5000, 0xEE);
    size = 5000;
    ASSERT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, BitBangRecordProgress), KOP_SUCCESS);
    EXPECT_EQ(size, 5000u);  // left as given
    EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
    EXPECT_EQ(buffer[4096], 0xEE);
    ASSERT_EQ(Frames().size(), 128u);
    // The second of 4096 / 32 = 128 reads starts at address 0x20. Just the opcode and address are
    // compared, as the rest of the frame is filler sent while data comes in.
    EXPECT_EQ(std::vector<uint8_t>(Frames()[1].begin(), Frames()[1].begin() + 4), Frame({0x03, 0x00, 0x00, 0x20}));
    EXPECT_EQ(Global_BitBangProgress.size(), 128u);
}

TEST_F(HalvBitBangTest, VerifyFlash_FirstDifferenceAndShortImage) {
    OpenBlank();
    std::vector<uint8_t> image = Pattern(4096);
    Chip().WriteRange(0, image);
    uint32_t offset = 0xFFFF;
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image.data(), 4096, &offset, nullptr), KOP_SUCCESS);
    // Two bytes differ, so the reported offset shows that the lower one wins.
    image[70] ^= 0x01;
    image[900] ^= 0x01;
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image.data(), 4096, &offset, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(offset, 70u);
    offset = 0xFFFF;
    // One byte short of the flash size is refused on its length. The image still differs at 70, so
    // the untouched 0xFFFF shows that no comparison result was stored.
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image.data(), 4095, &offset, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(offset, 0xFFFFu);
}

// Blank bytes may be skipped or sent, since programming 0xFF changes nothing; these cases fix
// where a frame is split. In the first, the frame carries offsets 0 to 5, drops 6 and 7, and a new
// one starts at 8. In the third, a single 0xFF between data bytes stays inside the frame.
TEST_F(HalvBitBangTest, ProgramBlank_Runs) {
    OpenBlank();
    const struct {
        std::vector<uint8_t> Data;
        std::vector<Frame> Programs;  // page-program frames expected (at page offset 0x100)
    } cases[] = {
        {{0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x22},
         {{0x02, 0, 1, 0, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x02, 0, 1, 8, 0x22}}},
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0xFF, 0x88},
         {{0x02, 0, 1, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, {0x02, 0, 1, 8, 0x88}}},
        {{0x11, 0xFF, 0x22}, {{0x02, 0, 1, 0, 0x11, 0xFF, 0x22}}},
        {std::vector<uint8_t>(32, 0xFF), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Data.size());
        Frames().clear();
        EXPECT_EQ(_KopHalvBitBangProgramBlank(Handle, 0x100, c.Data.data(), static_cast<uint32_t>(c.Data.size())),
                  KOP_SUCCESS);
        std::vector<Frame> programs;
        for (const auto& f : Commands())
            if (f[0] == 0x02) programs.push_back(f);
        EXPECT_EQ(programs, c.Programs);
    }
    EXPECT_EQ(Chip()[0x100], 0x11);
    // The cases program the same page with no erase between them, so bits accumulate as cleared:
    // the second leaves 0x33 here, the third programs 0x22, and 0x33 & 0x22 is 0x22. Changing the
    // data or order of the cases can break this check.
    EXPECT_EQ(Chip()[0x102], 0x22);
}

TEST_F(HalvBitBangTest, ProgramBlank_ParameterChecks) {
    OpenBlank();
    const std::vector<uint8_t> data(300, 0x5A);
    StartLog();
    EXPECT_EQ(_KopHalvBitBangProgramBlank(Handle, 0, data.data(), 0), KOP_INVALID_PARAMETER);
    // The length must be 1 to 256, one flash page at most.
    EXPECT_EQ(_KopHalvBitBangProgramBlank(Handle, 0, data.data(), 257), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(LogHas("ERROR: Invalid parameter"));
    StartLog();
    // 0xF0 + 32 is 0x110, past the page end at 0x100. The 16-byte call further down ends exactly
    // at 0x100 and is accepted.
    EXPECT_EQ(_KopHalvBitBangProgramBlank(Handle, 0xF0, data.data(), 32), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(LogHas("ERROR: Invalid parameter (range crosses page bundaries)"));
    EXPECT_EQ(_KopHalvBitBangProgramBlank(Handle, 0x1000000, data.data(), 4), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(_KopHalvBitBangProgramBlank(Handle, 0xF0, data.data(), 16), KOP_SUCCESS);
    EXPECT_EQ(Chip()[0xFF], 0x5A);
    StartLog();
    uint8_t byte = 0;
    EXPECT_EQ(_KopHalvBitBangRead(Handle, 0x1000000, &byte, 1), KOP_INVALID_PARAMETER);
    EXPECT_TRUE(LogHas("ERROR: Invalid parameter (24-bit address expected)"));
}

TEST_F(HalvBitBangTest, Erase_SubsectorAndRefusals) {
    OpenBlank();
    // The second argument is a length: 0x1001 bytes reach one byte beyond the subsector, and that
    // byte at 0x2000 must survive the erase.
    Chip().Fill(0x1000, 0x1001, 0x00);
    // A size of 0 is treated like 4096 and must send the same frames.
    for (uint32_t size : {4096u, 0u}) {
        SCOPED_TRACE(size);
        Frames().clear();
        ASSERT_EQ(_KopHalvBitBangErase(Handle, 0x1000, size), KOP_SUCCESS);
        const std::vector<Frame> commands = Commands();
        EXPECT_EQ(commands, std::vector<Frame>({{0x06}, {0x20, 0x00, 0x10, 0x00}}));
        EXPECT_GE(StatusPolls(), 2u);  // busy, then done
        EXPECT_EQ(Chip()[0x1000], 0xFF);
        EXPECT_EQ(Chip()[0x1FFF], 0xFF);
        EXPECT_EQ(Chip()[0x2000], 0x00);
    }
    Frames().clear();
    // 0x800 is not on a 4 KiB boundary, and the next address does not fit in 24 bits. An
    // unsupported size gets a different status from a bad address.
    EXPECT_EQ(_KopHalvBitBangErase(Handle, 0x800, 4096), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvBitBangErase(Handle, 0x1000000, 4096), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvBitBangErase(Handle, 0, 8192), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_TRUE(Frames().empty());
}

TEST_F(HalvBitBangTest, EraseFlashImage_OneSubsectorAtZero) {
    OpenBlank();
    Chip().Write(0, 0x00);
    ASSERT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Chip()[0], 0xFF);
    EXPECT_EQ(Commands(), std::vector<Frame>({{0x06}, {0x20, 0x00, 0x00, 0x00}}));
}

TEST_F(HalvBitBangTest, WriteSharedFlashImageEx_WritesThroughTheWriteSlot) {
    OpenBlank();
    const std::vector<uint8_t> image = Pattern(64);
    // The call takes a non-const pointer, hence the cast.
    ASSERT_EQ(KopWriteSharedFlashImageEx(Handle, const_cast<uint8_t*>(image.data()), 64, 0x4, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Chip().begin()));
}

TEST_F(HalvBitBangTest, ImageOperations_OutsideMode5_Refused) {
    ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0, "blank=1")));  // mode 4
    ASSERT_EQ(KopGetFlashProgrammingMode(Handle), 4u);
    std::vector<uint8_t> image(4096);
    uint32_t size = 4096;
    uint32_t offset = 0;
    StartLog();
    // The internal functions are called directly because the public dispatchers choose by mode;
    // each function must refuse by itself and send nothing to the chip.
    const uint32_t statuses[] = {
        _KopHalvBitBangReadFlashImage(Handle, image.data(), &size, nullptr),
        _KopHalvBitBangEraseFlashImage(Handle),
        _KopHalvBitBangWriteFlashImage(Handle, image.data(), 4096, nullptr),
        _KopHalvBitBangVerifyFlash(Handle, 0, image.data(), 4096, &offset, nullptr),
    };
    for (uint32_t s : statuses) EXPECT_EQ(s, KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_TRUE(LogHas("ERROR: Not in global blank flash mode."));
    EXPECT_TRUE(BitBang().Frames.empty());
}

TEST_F(HalvBitBangTest, Window_StuckBusy_TimesOut) {
    OpenBlank();
    emu::HalvBitBangSetWindowStuck(Model(), true);
    uint64_t value = 0;
    StartLog();
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(_KopHalvAccessRda(Handle, &value, 0), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(LogHas("RDA is busy or stuck"));
    EXPECT_GE(Host->host().NowNanoseconds() - before, 1'000'000'000u);  // a million 1-us pauses
    // The busy check comes before the start of an access, so a stuck window never sees one.
    EXPECT_EQ(BitBang().Accesses, 0u);
}

// A window that stays busy for a while after each start: every access is waited out before its
// result is read, so the chip sees whole commands and its answer comes back whole.
TEST_F(HalvBitBangTest, Window_BusyAfterEachStart_WaitedOut) {
    OpenBlank();
    BitBang().BusyNs = 3000;
    const uint64_t before = Host->host().NowNanoseconds();
    ASSERT_EQ(_KopHalvBitBangSendCommandWriteEnable(Handle), KOP_SUCCESS);
    uint8_t status = 0;
    ASSERT_EQ(_KopHalvBitBangSendCommandReadStatusRegister(Handle, &status), KOP_SUCCESS);
    // The latch is the sole bit set, which shows that the write enable took effect and that the
    // status byte was shifted in without stray bits.
    EXPECT_EQ(status, emu::EmuSpiFlash::kWriteEnableLatch);
    EXPECT_EQ(Frames(), std::vector<Frame>({{0x06}, {0x05, 0xFF}}));
    // Each access must cost at least its 3000 ns of busy time on the virtual clock; a smaller
    // total would mean that some result was read early.
    EXPECT_GE(Host->host().NowNanoseconds() - before, BitBang().Accesses * 3000);
    EXPECT_FALSE(BitBang().Pending);
}

// The top bit of the result or a nonzero error code logs the failure with its code, and bit 30
// logs the bad length. 0xC0000000 has both bits and so expects both lines.
TEST_F(HalvBitBangTest, Window_ErrorsFailTheAccess) {
    OpenBlank();
    const struct {
        uint32_t ResultBits, ErrorCode;
        std::vector<std::string> Lines;
    } cases[] = {
        {0xC0000000, 0, {"RDA access failed (error code: 0)", "RDA access failed. Bad length"}},
        {0, 3, {"RDA access failed (error code: 3)"}},
        {0x40000000, 0, {"RDA access failed. Bad length"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ErrorCode);
        BitBang().ResultBits = c.ResultBits;
        BitBang().ErrorCode = c.ErrorCode;
        uint64_t value = 0x1234;
        StartLog();
        EXPECT_EQ(_KopHalvAccessRda(Handle, &value, 0), KOP_RDA_TRANSACTION_HAS_FAILED);
        // A failed access leaves the caller's value as it was.
        EXPECT_EQ(value, 0x1234u);
        for (const auto& line : c.Lines) EXPECT_TRUE(LogHas(line)) << line;
    }
    // Through an image operation: the failure comes back as it is.
    BitBang().ResultBits = 0x80000000;
    BitBang().ErrorCode = 0;
    std::vector<uint8_t> buffer(4096);
    uint32_t size = 4096;
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, nullptr), KOP_RDA_TRANSACTION_HAS_FAILED);
}

TEST_F(HalvBitBangTest, ShiftByte_OutAndIn) {
    OpenBlank();
    // A status read frame by hand: the chip answers its status byte (write enable latch set).
    ASSERT_EQ(_KopHalvBitBangSendCommandWriteEnable(Handle), KOP_SUCCESS);
    uint8_t status = 0;
    ASSERT_EQ(_KopHalvBitBangSendCommandReadStatusRegister(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, emu::EmuSpiFlash::kWriteEnableLatch);
    // A null buffer with a nonzero length is refused in either direction, and a page program needs
    // at least one data byte.
    EXPECT_EQ(_KopHalvBitBang(Handle, nullptr, 1, nullptr, 0), KOP_INVALID_PARAMETER);
    const uint8_t out = 0x05;
    EXPECT_EQ(_KopHalvBitBang(Handle, &out, 1, nullptr, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvBitBangSendCommandPageProgram(Handle, 0, &out, 0), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace halvbitbang_test
