// The device kit's RDA window and bit-bang register driven register by register: an access moves the
// chip's pins or reads its output, a malformed access is refused, a busy window loses a second start
// word, and the knobs a function line sets (rda_fault, rda_error_code, bitbang_busy_fault).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/emubitbang.h"
#include "devices/emuflash.h"
#include "devices/emuflashbytes.h"
#include "emuhost.h"
#include "support/testhost.h"

namespace emubitbang_test {

using namespace emu;

// Drives the window as a host would: Access writes the descriptors, the pin levels and then the
// start word, and returns the result word. Frame builds on it to clock whole SPI frames through
// the pins, three accesses per bit. Keys feeds the window the options of a function line. The
// tests then look at the flash chip behind the window, the frames it recorded and the counts of
// accepted and refused accesses. Time moves only when a test advances the host's clock, which is
// how a busy window is held and released.
class EmuBitBangTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host = std::make_unique<TestHost>("machine name=bench\n");
        Image = EmuFlashBytes(0x2000);
        Image.Write(0x10, 0xA5);
        // The window gets a function returning a reference to Image, not the bytes, so Image has
        // to outlive the window. Members are destroyed in reverse order of declaration, which
        // takes the window down first.
        Window = std::make_unique<EmuBitBang>(Host->host(), [this]() -> const EmuFlashBytes& { return Image; });
    }
    void Keys(const std::string& keys) {
        EmuOptions line;
        size_t at = 0;
        // Splits on single spaces: "rda_fault=code:1 rda_error_code=6" gives two options. The last
        // pair has no space after it, so the position is set to the end of the string to stop the
        // loop.
        while (at < keys.size()) {
            const size_t end = keys.find(' ', at);
            const std::string pair = keys.substr(at, end == std::string::npos ? std::string::npos : end - at);
            line.Options[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
            at = end == std::string::npos ? keys.size() : end + 1;
        }
        Window->ReadKeys(line);
        ASSERT_EQ(line.Error, "");
    }
    // One access as the host makes it; answers the result word.
    uint32_t Access(bool write, uint8_t pins = 0, uint32_t descriptor = 0) {
        // A non-zero descriptor replaces the default, which lets a test send one that does not fit
        // the direction. The defaults for write and read differ in bit 17 alone.
        Window->Write(EmuBitBang::kDescriptor0, descriptor != 0 ? descriptor : write ? 0xC0020002u : 0xC0000002u);
        Window->Write(EmuBitBang::kDescriptor1, 0x001C000F);
        Window->Write(EmuBitBang::kDescriptor2, 0x300);
        if (write) {
            Window->Write(EmuBitBang::kWriteLow, pins);
            Window->Write(EmuBitBang::kWriteHigh, 0);
        }
        // Written last, because it starts the access with whatever descriptors and pin levels are
        // in place at that moment.
        Window->Write(EmuBitBang::kControl, write ? EmuBitBang::kStartWrite : EmuBitBang::kStartRead);
        return Window->Read(EmuBitBang::kResult);
    }
    // One frame through the window: the bytes out, then `in` bytes read back.
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& out, size_t in = 0) {
        // Bit 1 is the chip select, active low: 0x01 opens the frame and the 0x03 at the end
        // closes it. Bit 0 stays set throughout.
        Access(true, 0x01);
        auto shift = [&](uint8_t byte) {
            uint8_t back = 0;
            // Highest bit first. Each bit puts the data on pin 5 with the clock (bit 3) low,
            // raises the clock, then samples the chip's output in bit 7. A data bit of 1 is sent
            // as 0x21, then 0x29.
            for (int bit = 7; bit >= 0; --bit) {
                const uint8_t d = static_cast<uint8_t>(((byte >> bit) & 1) << 5);
                Access(true, d | 0x01);
                Access(true, d | 0x09);
                // The output level reaches the read register through a read access, so one has to
                // run before kReadLow is looked at.
                Access(false);
                back = static_cast<uint8_t>(back << 1 | ((Window->Read(EmuBitBang::kReadLow) & 0x80) ? 1 : 0));
            }
            return back;
        };
        for (uint8_t byte : out) shift(byte);
        std::vector<uint8_t> back;
        // The chip answers only while it is clocked, so 0xFF is sent as filler for each byte
        // wanted.
        for (size_t i = 0; i < in; ++i) back.push_back(shift(0xFF));
        Access(true, 0x03);
        return back;
    }

    std::unique_ptr<TestHost> Host;
    EmuFlashBytes Image;
    std::unique_ptr<EmuBitBang> Window;
};

TEST_F(EmuBitBangTest, Frames_ReadTheImageCopyAndProgramTheChipOnly) {
    // 0x03 is the SPI read command with a three-byte address. The byte after 0x10 was never
    // written and reads as erased, 0xFF.
    EXPECT_EQ(Frame({0x03, 0x00, 0x00, 0x10}, 2), (std::vector<uint8_t>{0xA5, 0xFF}));
    // Write enable has to precede the program command 0x02, since a flash chip ignores programming
    // without it.
    Frame({0x06});
    Frame({0x02, 0x00, 0x00, 0x11, 0x3C});
    EXPECT_EQ(Window->Chip().Memory[0x11], 0x3C);
    EXPECT_EQ(Image[0x11], 0xFF);  // the adapter's image is the chip's starting point only
    ASSERT_EQ(Window->Frames.size(), 3u);
    EXPECT_EQ(Window->Frames[2], (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x11, 0x3C}));
    EXPECT_EQ(Window->Refused, 0u);
}

// A refused access must not reach the pins: no frame is opened although the levels asked for chip
// select. The correct access that follows shows that the refusal does not stick.
TEST_F(EmuBitBangTest, MalformedAccess_IsRefusedWithTheErrorBit) {
    EXPECT_EQ(Access(true, 0x01, 0xC0000002), EmuBitBang::kResultError);  // a read's descriptor on a write
    EXPECT_EQ(Window->Refused, 1u);
    EXPECT_TRUE(Window->Frames.empty());
    EXPECT_EQ(Access(true, 0x01), 0u);
}

TEST_F(EmuBitBangTest, BusyWindow_CompletesOnTimeAndLosesASecondStart) {
    Window->BusyNs = 5000;
    Access(true, 0x01);
    EXPECT_NE(Window->Read(EmuBitBang::kControl) & EmuBitBang::kBusy, 0u);
    Window->Write(EmuBitBang::kControl, EmuBitBang::kStartRead);  // lost
    Host->host().AdvanceNanoseconds(5000);
    EXPECT_EQ(Window->Read(EmuBitBang::kControl) & EmuBitBang::kBusy, 0u);
    EXPECT_EQ(Window->Accesses, 1u);
    // One frame is already listed though it was never closed: a frame is recorded as soon as the
    // chip is selected.
    EXPECT_EQ(Window->Frames.size(), 1u);
}

// An access can fail in two places. The first two shapes show in the result word; the code shapes
// leave that word 0 and report only in the error register, from bit 27 up, with 1 as the code
// unless rda_error_code names another.
TEST_F(EmuBitBangTest, RdaFaultKey_ShapesTheResult) {
    const struct {
        const char* Keys;
        uint32_t Result;
        uint32_t ErrorWord;
    } cases[] = {
        {"rda_fault=error:1", EmuBitBang::kResultError, 0},
        {"rda_fault=badlength:1", EmuBitBang::kResultBadLength, 0},
        {"rda_fault=code:1", 0, 1u << 27},
        {"rda_fault=code:1 rda_error_code=6", 0, 6u << 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        // Builds a new host and window for each row, so fault counts and frames of the previous
        // row do not carry over.
        SetUp();
        Keys(c.Keys);
        EXPECT_EQ(Access(true, 0x01), c.Result);
        EXPECT_EQ(Window->Read(EmuBitBang::kErrorCode), c.ErrorWord);
        EXPECT_TRUE(Window->Frames.empty());  // a failed access moves no pin
        EXPECT_EQ(Access(true, 0x01), 0u);   // the next one passes
        EXPECT_EQ(Window->Frames.size(), 1u);
    }
}

TEST_F(EmuBitBangTest, RdaFaultBusy_WindowStaysBusy) {
    Keys("rda_fault=busy@1");
    Access(true, 0x01);
    Access(true, 0x03);
    Host->host().AdvanceNanoseconds(1'000'000'000);
    EXPECT_NE(Window->Read(EmuBitBang::kControl) & EmuBitBang::kBusy, 0u);
    // A busy window drops a start word without counting it, so a count of 2 means the first access
    // had completed and the hang set in with the second.
    EXPECT_EQ(Window->Accesses, 2u);
}

TEST_F(EmuBitBangTest, BusyFaultKey_WriteInProgressNeverEnds) {
    Keys("bitbang_busy_fault=stuck");
    Frame({0x06});
    // A sector erase at 0x001000, enabled by the frame before it. The status read (0x05) a second
    // later still shows the busy bit, which an erase that ended would have cleared.
    Frame({0x20, 0x00, 0x10, 0x00});
    Host->host().AdvanceNanoseconds(1'000'000'000);
    EXPECT_EQ(Frame({0x05}, 1)[0] & EmuSpiFlash::kBusy, EmuSpiFlash::kBusy);
}

TEST_F(EmuBitBangTest, UnknownShape_RefusesTheLine) {
    // Built by hand because Keys asserts that the line is accepted, while here the refusal,
    // reported through the line's Error text, is the expected outcome.
    EmuOptions line;
    line.Options["rda_fault"] = "sometimes";
    Window->ReadKeys(line);
    EXPECT_NE(line.Error, "");
}

}  // namespace emubitbang_test
