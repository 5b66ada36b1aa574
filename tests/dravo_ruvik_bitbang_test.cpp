// The newest 10G generation's (Ruvik) flash in global blank flash mode through module 3 on the emulated
// adapter: the slots of that mode, the chip commands as the chip receives them through the RDA window
// and bit-bang register, programming runs, erases, the whole-flash write, read and verification, and
// the window's failures. The flash is kept small (a few KB) since every bit costs three window
// accesses; every wait is virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_flash.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_bitbang.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/emubitbang.h"
#include "devices/emuflashbytes.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_bitbang_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
// Two 4 KB subsectors, so that erasing the second can be seen to spare the first, and twice the
// size the open finds.
constexpr uint32_t kFlashBytes = 0x2000;

using Frame = std::vector<uint8_t>;

// The progress callback is a plain function with no context argument, so its calls are gathered
// here and cleared before each test.
std::vector<uint8_t> Global_Progress;
void RecordProgress(uint8_t percent) { Global_Progress.push_back(percent); }

class RuvikBitBangTest : public DravoModuleTest {
protected:
    void SetUp() override { Global_Progress.clear(); }

    // An adapter opened in global blank flash mode (a blank NVM whose flash the flash controller cannot
    // read). The open sizes such a flash as 4 KB; a test that needs more sets the size it works with.
    void OpenGlobalBlank(const std::string& keys = "", uint32_t flash_size = kFlashBytes) {
        ASSERT_EQ(OpenModule({.Device = kRuvikDevice,
                              .Keys = "blank=1 spi_fault=error " + keys,
                              .DebugMask = KOP_DEBUG_FLASH}),
                  KOP_SUCCESS);
        ASSERT_EQ(KopGetFlashProgrammingMode(Handle), KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK);
        uint32_t size = 0;
        ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        ASSERT_EQ(size, 0x1000u);
        // The routines take the flash size from the handle, so this one field decides what counts
        // as the whole flash, both for erasing and for the length checks.
        Handle->FlashInformation.FlashSize = flash_size;
        // Forgets what happened up to here, so a test's frames and access count come from its own
        // calls.
        Window().Frames.clear();
        Window().Accesses = 0;
    }
    emu::EmuBitBang& Window() { return *Model().Ruvik->BitBang; }
    // The chip's memory itself. Reading or writing it here doesn't pass through the window and so
    // doesn't change the access count, which lets a test prepare the flash and still expect 0
    // accesses.
    emu::EmuFlashBytes& Chip() { return Window().Chip().Memory; }
    // The frames the chip received that are not status polls.
    std::vector<Frame> Commands() {
        std::vector<Frame> out;
        for (const Frame& f : Window().Frames)
            if (f.empty() || f[0] != 0x05) out.push_back(f);
        return out;
    }
    size_t StatusPolls() {
        return static_cast<size_t>(std::count_if(Window().Frames.begin(), Window().Frames.end(),
                                                 [](const Frame& f) { return !f.empty() && f[0] == 0x05; }));
    }
    bool LogHas(const std::string& text) { return DebugLog().find(text) != std::string::npos; }
    static std::vector<uint8_t> Pattern(size_t n) {
        std::vector<uint8_t> image(n);
        // Within a 256-byte page the factor 7 gives each byte a different value, and the added
        // page number shifts the next page by one: byte 0 is 0x00, byte 256 is 0x01. Data from the
        // wrong page therefore doesn't compare equal.
        for (size_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        return image;
    }
};

// Compares addresses, so it shows which routine sits in each slot without running it. The other
// tests reach the routines directly or through the module's Kop entries.
TEST_F(RuvikBitBangTest, Slots_GlobalBlankModeTakesTheBitBangedRoutines) {
    OpenGlobalBlank();
    const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
    EXPECT_EQ(f.EraseFlashImage, &_KopRuvikBitBangEraseFlashImage);
    EXPECT_EQ(f.WriteFlashImage, &_KopRuvikBitBangWriteFlashImage);
    EXPECT_EQ(f.WriteSharedFlashImageEx, &_KopRuvikBitBangWriteSharedFlashImageEx);
    EXPECT_EQ(f.ReadFlashImage, &_KopRuvikBitBangReadFlashImage);
    EXPECT_EQ(f.VerifyFlash, &_KopRuvikBitBangVerifyFlash);
}

// In the normal mode the slots hold other routines, so the bit-banged ones are called by name.
// Each checks the mode for itself and has to do so before its first window access, since an erase
// or write would otherwise reach a flash in use.
TEST_F(RuvikBitBangTest, OutsideGlobalBlankMode_RefusedWithoutAWindowAccess) {
    ASSERT_EQ(OpenModule({.Device = kRuvikDevice, .DebugMask = KOP_DEBUG_FLASH}), KOP_SUCCESS);
    ASSERT_EQ(KopGetFlashProgrammingMode(Handle), KOP_RUVIK_FLASH_MODE_NORMAL);
    EXPECT_NE(Handle->Functions.WriteFlashImage, &_KopRuvikBitBangWriteFlashImage);
    std::vector<uint8_t> image(kFlashBytes, 0xFF);
    uint32_t size = kFlashBytes;
    uint32_t mismatch = 0;
    EXPECT_EQ(_KopRuvikBitBangEraseFlashImage(Handle), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopRuvikBitBangWriteFlashImage(Handle, image.data(), kFlashBytes, nullptr), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopRuvikBitBangReadFlashImage(Handle, image.data(), &size, nullptr), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopRuvikBitBangVerifyFlash(Handle, 0, image.data(), kFlashBytes, &mismatch, nullptr),
              KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(Window().Accesses, 0u);
    EXPECT_TRUE(LogHas("ERROR: Not in global blank flash mode.\n"));
}

TEST_F(RuvikBitBangTest, ProgramBlank_ProgramsOnlyRunsOfNonBlankBytes) {
    OpenGlobalBlank();
    // A blank byte joins a run while it holds at most five bytes; a blank byte met after that ends it.
    const uint8_t data[] = {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x34};
    ASSERT_EQ(_KopRuvikBitBangProgramBlank(Handle, 0x40, data, sizeof(data)), KOP_SUCCESS);
    // A write enable (0x06) comes before each program command (0x02), because a flash chip drops
    // the enable when a program finishes. One enable for both runs would leave the second without
    // effect.
    const std::vector<Frame> expected = {{0x06},
                                         {0x02, 0x00, 0x00, 0x40, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                         {0x06},
                                         {0x02, 0x00, 0x00, 0x48, 0x34}};
    EXPECT_EQ(Commands(), expected);
    EXPECT_GE(StatusPolls(), 2u);  // each program waited
    // The whole range matches although two bytes were not sent: they are 0xFF, which is what
    // erased flash already holds. This is also why the routine needs an erased target.
    EXPECT_TRUE(Chip().Equal(0x40, data, sizeof(data)));

    Window().Frames.clear();
    // A page of blanks has nothing to program, so not even a write enable or a status poll is
    // sent.
    const std::vector<uint8_t> blank(256, 0xFF);
    ASSERT_EQ(_KopRuvikBitBangProgramBlank(Handle, 0x100, blank.data(), 256), KOP_SUCCESS);
    EXPECT_TRUE(Window().Frames.empty());
}

TEST_F(RuvikBitBangTest, WriteFlashImage_ErasesThenProgramsEachChunk) {
    OpenGlobalBlank();
    // The image has 0xFF at this place. Programming can't turn a 0 bit back into 1, so the
    // comparison at the end holds only if the erase came first.
    Chip().Write(0x1F00, 0x00);  // erased first
    std::vector<uint8_t> image(kFlashBytes, 0xFF);
    image[0x20] = 0x12;
    image[0x1FFF] = 0x34;
    ASSERT_EQ(KopWriteFlashImage(Handle, image.data(), kFlashBytes, RecordProgress), KOP_SUCCESS);
    // One erase of the whole chip (0x60, without an address), then the two places that hold data.
    // The run at 0x20 takes five blanks with it, while the one at 0x1FFF is the last byte of the
    // image and goes alone.
    const std::vector<Frame> expected = {{0x06},
                                         {0x60},
                                         {0x06},
                                         {0x02, 0x00, 0x00, 0x20, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                         {0x06},
                                         {0x02, 0x00, 0x1F, 0xFF, 0x34}};
    EXPECT_EQ(Commands(), expected);
    EXPECT_TRUE(Chip().Equal(0, image.data(), kFlashBytes));
    ASSERT_FALSE(Global_Progress.empty());
    EXPECT_EQ(Global_Progress.front(), 0);
    // Progress is reported before a 32-byte chunk is written, so the last value belongs to the
    // start of the last chunk: 100 * 8160 / 8192, cut to 99. The routine doesn't report 100
    // itself.
    EXPECT_EQ(Global_Progress.back(), 100 * (kFlashBytes - 32) / kFlashBytes);
}

// Brings the two write entries to one signature, so that a table row can hold either. The shared
// entry takes one more argument, given as 0 here.
uint32_t WriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    return KopWriteFlashImage(handle, image, length, RecordProgress);
}
uint32_t WriteSharedImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    return KopWriteSharedFlashImageEx(handle, image, length, 0, RecordProgress);
}

// The open sizes a globally blank flash as 4 KB. An image longer than that is refused before the flash
// is erased, through either write entry, instead of being reported written with its tail dropped; the
// 4 KB that fit are still written as before.
TEST_F(RuvikBitBangTest, WriteFlashImage_LongerThanTheFlashIsRefusedBeforeAnErase) {
    // The lengths start one byte above this limit, the smallest image that has to be refused.
    constexpr uint32_t kReachable = 0x1000;
    const struct {
        uint32_t (*Write)(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t);
        uint32_t Length;
    } cases[] = {
        {WriteImage, kReachable + 1},
        {WriteImage, 0x1800},
        {WriteSharedImage, 0x1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        OpenGlobalBlank("", kReachable);  // the size the open found
        std::vector<uint8_t> before = Pattern(kFlashBytes);
        // Flipping bits with 0x5A makes each old byte differ from the image's byte at the same
        // place, so a single programmed or erased byte would break the comparison. The full 8 KB
        // are filled, to watch the part beyond the reachable 4 KB too.
        for (uint8_t& b : before) b = static_cast<uint8_t>(b ^ 0x5A);
        Chip().WriteRange(0, before);
        std::vector<uint8_t> image = Pattern(c.Length);
        // The row before ended with a successful write that reported progress, and this row
        // expects none.
        Global_Progress.clear();
        EXPECT_EQ(c.Write(Handle, image.data(), c.Length), KOP_FLASH_DEVICE_TOO_SMALL_IMAGE);
        EXPECT_EQ(Window().Accesses, 0u);
        EXPECT_TRUE(Chip().Equal(0, before.data(), before.size()));
        EXPECT_TRUE(Global_Progress.empty());
        EXPECT_TRUE(LogHas("ERROR: The image is larger than the flash size\n"));

        // The same open handle accepts the length that fits, so the refusal left nothing behind
        // that blocks a later write.
        ASSERT_EQ(c.Write(Handle, image.data(), kReachable), KOP_SUCCESS);
        EXPECT_TRUE(Chip().Equal(0, image.data(), kReachable));
        CloseModule();
    }
}

// A program command covers 1 to 256 bytes, carries a three-byte address and has to stay within one
// 256-byte page. In the last row 0xF0 + 32 = 0x110 passes the page end at 0x100, where a flash
// chip would wrap round to the start of the page.
TEST_F(RuvikBitBangTest, ProgramBlank_RefusesLengthsAndRangesWithoutACommand) {
    OpenGlobalBlank();
    // Zeros, not blanks: a run of 0xFF would send nothing even when accepted, and the access count
    // would then prove nothing.
    const uint8_t data[257] = {0x00};
    const struct {
        uint32_t Offset;
        uint32_t Length;
        const char* Log;
    } cases[] = {
        {0, 0, "ERROR: Invalid parameter\n"},
        {0, 257, "ERROR: Invalid parameter\n"},
        {0x1000000, 1, "ERROR: Invalid parameter (24-bit address expected)\n"},
        {0xF0, 32, "ERROR: Invalid parameter (range crosses page bundaries)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        EXPECT_EQ(_KopRuvikBitBangProgramBlank(Handle, c.Offset, data, c.Length), KOP_INVALID_PARAMETER);
    }
    EXPECT_EQ(_KopRuvikBitBangProgramBlank(Handle, 0, nullptr, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Window().Accesses, 0u);
    // Read once after the loop, as the log gathers the messages of the earlier calls.
    const std::string log = DebugLog();
    for (const auto& c : cases) EXPECT_NE(log.find(c.Log), std::string::npos) << c.Log;
}

TEST_F(RuvikBitBangTest, Erase_SubsectorSendsWriteEnableTheAddressAndWaits) {
    OpenGlobalBlank();
    // Both subsectors start out programmed, so the edge at 0x1000 is visible: the byte before it
    // must stay 0x00, while the first and last bytes after it turn to 0xFF.
    Chip().Fill(0, kFlashBytes, 0x00);
    ASSERT_EQ(_KopRuvikBitBangErase(Handle, 0x1000, 4096), KOP_SUCCESS);
    // The address 0x001000 is sent with its highest byte first, as 00 10 00.
    EXPECT_EQ(Commands(), (std::vector<Frame>{{0x06}, {0x20, 0x00, 0x10, 0x00}}));
    EXPECT_GE(StatusPolls(), 1u);
    EXPECT_FALSE(Window().Chip().Busy());  // waited out
    EXPECT_EQ(Chip()[0x0FFF], 0x00);
    EXPECT_EQ(Chip()[0x1000], 0xFF);
    EXPECT_EQ(Chip()[0x1FFF], 0xFF);
}

TEST_F(RuvikBitBangTest, Erase_RefusesSizesAndOffsetsWithoutACommand) {
    // The flash is set to 16 KB so that 8192 is neither a subsector nor the whole. With the
    // default size of 8 KB the first row would ask for a permitted erase of the whole flash.
    OpenGlobalBlank("", 0x4000);
    const struct {
        uint32_t Offset;
        uint32_t Size;
        uint32_t Status;
    } cases[] = {
        {0, 8192, KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE},  // neither 4 KB nor the whole flash
        {0x800, 4096, KOP_INVALID_PARAMETER},
        {0x1000000, 4096, KOP_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        EXPECT_EQ(_KopRuvikBitBangErase(Handle, c.Offset, c.Size), c.Status);
    }
    EXPECT_EQ(Window().Accesses, 0u);
}

TEST_F(RuvikBitBangTest, VerifyFlash_FirstDifferenceAndShortImage) {
    OpenGlobalBlank();
    std::vector<uint8_t> image = Pattern(kFlashBytes);
    Chip().WriteRange(0, image);
    // One flipped bit in the middle of a 32-byte chunk. The reported place counts from the start
    // of the flash and not from the chunk at 0x1220.
    image[0x1234] ^= 0x01;
    uint32_t mismatch = 0;
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image.data(), kFlashBytes, &mismatch, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(mismatch, 0x1234u);

    Window().Frames.clear();
    // An image whose length differs from the flash size is called bad without a comparison. No
    // place can be named then, so the caller's value stays as it was and the chip gets no command.
    mismatch = 7;
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image.data(), kFlashBytes - 1, &mismatch, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(mismatch, 7u);
    EXPECT_TRUE(Window().Frames.empty());
}

TEST_F(RuvikBitBangTest, VerifyFlash_EqualImagePassesWithProgress) {
    OpenGlobalBlank("", 0x1000);
    const std::vector<uint8_t> image = Pattern(0x1000);
    Chip().WriteRange(0, image);
    uint32_t mismatch = 0;
    // The entry takes a pointer to non-const data, hence the cast for this const image.
    EXPECT_EQ(KopVerifyFlash(Handle, 0, const_cast<uint8_t*>(image.data()), 0x1000, &mismatch, RecordProgress),
              KOP_SUCCESS);
    // One report for each 32 bytes compared, 128 for 4 KB.
    EXPECT_EQ(Global_Progress.size(), 0x1000u / 32);
}

TEST_F(RuvikBitBangTest, SharedImageWrite_ReadsBackBitExact) {
    constexpr uint32_t kSize = 0x1000;
    OpenGlobalBlank("", kSize);
    std::vector<uint8_t> image(kSize, 0xFF);
    const std::vector<uint8_t> pattern = Pattern(0x180);
    // The pattern covers 0x40 to 0x1BF and so crosses the page boundary at 0x100, which the write
    // has to split. The last byte of the image is set as well, to show that the end of the flash
    // is reached.
    std::copy(pattern.begin(), pattern.end(), image.begin() + 0x40);
    image[kSize - 1] = 0x00;
    ASSERT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), kSize, 0x4, nullptr), KOP_SUCCESS);

    std::vector<uint8_t> back(kSize, 0);
    // One byte too small: the read is refused before a command is sent, and the size needed is
    // stored in its place. The second call can then use the same variable unchanged.
    uint32_t size = kSize - 1;
    Window().Frames.clear();
    EXPECT_EQ(KopReadFlashImage(Handle, back.data(), &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, kSize);
    EXPECT_TRUE(Window().Frames.empty());
    ASSERT_EQ(KopReadFlashImage(Handle, back.data(), &size, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(back, image);
    // The write was given no callback, so these 128 reports come from the read alone.
    EXPECT_EQ(Global_Progress.size(), kSize / 32);
}

TEST_F(RuvikBitBangTest, Read_At16MBOrBeyondIsRefused) {
    OpenGlobalBlank();
    uint8_t byte = 0;
    // 0x1000000 is the first address that three bytes can't hold; cut to 24 bits it would read
    // from offset 0 instead.
    EXPECT_EQ(_KopRuvikBitBangRead(Handle, 0x1000000, &byte, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Window().Accesses, 0u);
    EXPECT_TRUE(LogHas("ERROR: Invalid parameter (24-bit address expected)\n"));
}

// The first access (the chip select, whose result is not looked at) passes; the second (the first
// clock edge) takes the fault.
TEST_F(RuvikBitBangTest, WindowFaults_EndTheImageRead) {
    // Three of the faults end in the same status and differ in the log alone; a window that stays
    // busy gives a timeout instead.
    const struct {
        const char* Keys;
        uint32_t Status;
        const char* Log;
    } cases[] = {
        {"rda_fault=error:1@1", KOP_RDA_TRANSACTION_HAS_FAILED, "RDA access failed (error code: 0)\n"},
        {"rda_fault=code:1@1 rda_error_code=5", KOP_RDA_TRANSACTION_HAS_FAILED, "RDA access failed (error code: 5)\n"},
        {"rda_fault=badlength:1@1", KOP_RDA_TRANSACTION_HAS_FAILED, "RDA access failed. Bad length\n"},
        {"rda_fault=busy:1@1", KOP_TIMEOUT_ERROR, "RDA is busy or stuck\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenGlobalBlank(c.Keys, 0x1000);
        std::vector<uint8_t> buffer(0x1000);
        uint32_t size = 0x1000;
        EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, nullptr), c.Status);
        const std::string log = DebugLog();
        EXPECT_NE(log.find(c.Log), std::string::npos);
        // The failure is logged once on each level it passes on its way up: the window access, the
        // clock edge, the command, then the page. The image read stops at the first page, at
        // offset 0x0, and returns the status of the window.
        EXPECT_NE(log.find("ERROR while lowering the clock\n"), std::string::npos);
        EXPECT_NE(log.find("ERROR: Could not send command: Read\n"), std::string::npos);
        EXPECT_NE(log.find("ERROR while reading the page at offset: 0x0\n"), std::string::npos);
        CloseModule();
    }
}

// For the same fault the image read returns the window's own status, while the verification
// reports that reading failed. A caller can thus tell an unreadable flash from
// KOP_FLASH_IMAGE_BAD, which means that the contents or the length differ.
TEST_F(RuvikBitBangTest, WindowFault_VerifyReportsAFailedRead) {
    OpenGlobalBlank("rda_fault=error:1@1", 0x1000);
    const std::vector<uint8_t> image(0x1000, 0xFF);
    uint32_t mismatch = 0;
    EXPECT_EQ(KopVerifyFlash(Handle, 0, const_cast<uint8_t*>(image.data()), 0x1000, &mismatch, nullptr),
              KOP_FLASH_READ_FAILED);
}

}  // namespace

}  // namespace dravo_ruvik_bitbang_test
