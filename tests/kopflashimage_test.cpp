// Whole-image flash operations on an opened test-family adapter whose device carries an emulated
// parallel or SPI flash (emu/devices/emuflash.h): whole-image and region writes with their erase and
// read-back, reads through the window with ownership slices and over SPI past the window, the
// shared-image write and the NVM verification over small family-side module functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/flashfamily.h"

namespace kopflashimage_test {

namespace {

// Within a 256-byte page the values are all distinct, because 7 is odd, and the XOR with the page
// number makes neighbouring pages differ, so data written to a wrong page or shifted address shows
// up. With seed 1, byte 0 is 0x01, byte 1 is 0x08, and byte 0x100 is (0x701 ^ 1) cut to 0x00. Only
// the low byte of the seed has an effect.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 8));
    return bytes;
}

// Collects the reported percentages across calls. A test that runs several cases has to clear it
// before each case whose progress it compares.
std::vector<int> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

// Repeated values are accepted, and so is an empty list, so a caller that needs at least one
// report must check for that separately.
bool Monotonic(const std::vector<int>& values) {
    return std::is_sorted(values.begin(), values.end()) &&
           std::all_of(values.begin(), values.end(), [](int v) { return v >= 0 && v <= 100; });
}

// ---- family-side module functions: module m lies at m * 0x1000 in image and flash ----

constexpr uint32_t kModuleStride = 0x1000;
// A module fills just the start of its slot: module 3 covers 0x3000 to 0x30FF, and the rest up to
// 0x4000 belongs to no module.
constexpr uint32_t kModuleLength = 0x100;

// Holds both the settings a test chooses before a call and the arguments the module functions
// record during it. The functions get no context of their own besides the handle, so they share
// this one global, which must be reset between cases.
struct ModuleFamily {
    std::vector<uint32_t> Supported;
    uint32_t EmptyModule = 0xFFFFFFFF;  // its pointer in the image is empty
    // The default matches no module number used here, so nothing fails unless a test asks for it.
    // A module that is told to fail still appears in Updated.
    uint32_t FailUpdateModule = 0xFFFFFFFF;
    bool FailEeprom = false;
    std::vector<uint32_t> Updated;  // modules given to UpdateFlashModule
    // Runs parallel to Updated: entry k is the first data byte handed over for module Updated[k].
    std::vector<uint8_t> UpdatedFirstBytes;
    std::vector<uint16_t> EepromWords;
    // The start values are neither 0 nor 1, so a test expecting either one also notices when the
    // EEPROM function was not called.
    uint8_t EepromKeepMacs = 0xEE, EepromKeepPointers = 0xEE;
} g_modules;

bool IsFlashModuleSupported(KOP_ADAPTER_HANDLE, uint32_t module) {
    return std::find(g_modules.Supported.begin(), g_modules.Supported.end(), module) != g_modules.Supported.end();
}

uint32_t GetFlashModuleSize(KOP_ADAPTER_HANDLE, uint32_t, uint32_t* size) {
    *size = kModuleLength;
    return KOP_SUCCESS;
}

// Hands out a pointer into the caller's image, not a copy, so a change made to the image earlier,
// such as the CRC stamp, is visible through it.
uint32_t GetModuleFromComboImage(KOP_ADAPTER_HANDLE, uint32_t module, uint8_t* image, uint32_t image_size,
                                 uint8_t** data, uint32_t* size) {
    // Answered before the range check and without setting data or size, so the caller must not use
    // them after this status.
    if (module == g_modules.EmptyModule) return KOP_FLASH_REGION_EMPTY;
    // The sum is done in 64 bits so that a large module number cannot wrap past the check. In a
    // 0x8000-byte image module 7 ends at 0x7100 and fits, while module 8 would end at 0x8100 and
    // is refused.
    if (uint64_t{module} * kModuleStride + kModuleLength > image_size) return KOP_FLASH_IMAGE_BAD;
    *data = image + module * kModuleStride;
    *size = kModuleLength;
    return KOP_SUCCESS;
}

uint32_t ReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                         uint32_t length) {
    // Goes through the library's own read, so a verification compares the image with what the
    // emulated chip really delivers.
    return KopMemReadFlashData(handle, module * kModuleStride + offset, length, buffer, nullptr);
}

// Writes nothing to the flash. It records the call first and picks the status afterwards, which
// lets a test see the failing module as well as those before it.
uint32_t UpdateFlashModule(KOP_ADAPTER_HANDLE, uint32_t module, uint32_t, uint8_t* data, uint32_t) {
    g_modules.Updated.push_back(module);
    g_modules.UpdatedFirstBytes.push_back(data[0]);
    return module == g_modules.FailUpdateModule ? KOP_FLASH_WRITE_FAILED : KOP_SUCCESS;
}

uint32_t WriteSharedEepromImage(KOP_ADAPTER_HANDLE, uint16_t* words, uint32_t count, uint8_t keep_macs,
                                uint8_t keep_pointers, uint16_t*) {
    // The count is in 16-bit words, not bytes. The words are copied, so they can be examined after
    // the call has returned.
    g_modules.EepromWords.assign(words, words + count);
    g_modules.EepromKeepMacs = keep_macs;
    g_modules.EepromKeepPointers = keep_pointers;
    return g_modules.FailEeprom ? KOP_FLASH_WRITE_FAILED : KOP_SUCCESS;
}

// Update mode: stamps the first word of the image.
uint32_t EvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE, uint16_t* image, uint32_t words, uint8_t update) {
    // The stamp is a visible trace of the CRC step: it shows whether the step ran, and finding it
    // in the EEPROM words shows that it ran before they were taken from the image.
    if (update != 0 && words != 0) image[0] = 0xBEEF;
    return KOP_SUCCESS;
}

// Adds to the base fixture what the whole-image tests share: opening either kind of chip, reaching
// its memory behind the driver's back, and plugging in the module functions. The helpers ask the
// model whether the chip is serial, so one test body can serve both kinds.
class FlashImageTest : public FlashAdapterTest {
protected:
    void SetUp() override {
        // The base fixture is set up first. The globals are then reset because tests in one
        // process share them, and leftovers would leak from one test to the next.
        FlashAdapterTest::SetUp();
        g_progress.clear();
        g_modules = ModuleFamily{};
    }
    // Opens the adapter; a serial chip is identified, a parallel chip gets its size as the size
    // reads may reach.
    void OpenFlash(const std::string& keys) {
        Open(keys);
        // The flash calls need to know the chip before they work on it: an adapter opened without
        // this step answers a region write with KOP_NOT_IMPLEMENTED, as a later test shows.
        if (Model().Flash->Spi) {
            ASSERT_EQ(_KopSerialIdentifyFlash(Handle), KOP_SUCCESS);
        } else {
            Handle->FlashInformation.SerialFlashSize = Parallel().Config().Size;
        }
    }
    // Returns a snapshot of the model's memory, taken without the driver's read path, so an error
    // in reading cannot hide an error in writing.
    std::vector<uint8_t> ChipBytes() { return Model().Flash->Spi ? Spi().Memory.Bytes() : Parallel().Memory; }
    // Sets the contents directly in the model and bypasses the driver, so a test can choose the
    // old contents, including bits that programming alone could not set back to 1.
    void FillChip(uint8_t value) {
        if (Model().Flash->Spi)
            Spi().Memory.Fill(0, Spi().Memory.size(), value);
        else
            std::fill(Parallel().Memory.begin(), Parallel().Memory.end(), value);
    }
    std::vector<uint8_t> ReadBack(uint32_t offset, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(KopMemReadFlashData(Handle, offset, length, bytes.data(), nullptr), KOP_SUCCESS);
        return bytes;
    }
    // Works on the open handle's function table, so it has to follow OpenFlash, and has to be
    // repeated whenever a test opens the adapter again.
    void FillModuleSlots() {
        KOP_ADAPTER_FUNCTIONS& slots = Handle->Functions;
        slots.IsFlashModuleSupported = IsFlashModuleSupported;
        slots.GetFlashModuleSize = GetFlashModuleSize;
        slots.GetModuleFromComboImage = GetModuleFromComboImage;
        slots.ReadFlashModule = ReadFlashModule;
        slots.UpdateFlashModule = UpdateFlashModule;
        slots.WriteSharedEepromImage = WriteSharedEepromImage;
        slots.EvaluateManageabilityCrcs = EvaluateManageabilityCrcs;
    }
};

// ---- whole-image write ----

TEST_F(FlashImageTest, WriteFlashImage_ErasesWritesByTheChipsMethodAndReadsBackBitExact) {
    // Several lengths end in the middle of a programming unit on purpose. 0x1234 bytes are 36
    // pages of 128 bytes plus 52 bytes, and 0x1801 and 0x301 are odd, so the page and word writers
    // must also handle a short tail.
    struct Case {
        const char* keys;
        uint32_t length;
        bool block_commands = false;
    } cases[] = {
        {"flash=parallel:0x1F05 flash_size=0x8000", 0x1800},                          // JEDEC byte program
        {"flash=parallel:0x31B9 flash_size=0x8000 flash_cmdset=block", 0x900, true},  // block commands
        {"flash=parallel:0x1F35 flash_size=0x8000 flash_page=128", 0x1234},           // JEDEC page program
        {"flash=spi:0xEF40 flash_window=0", 0x1801},                                  // SPI page writer
        {"flash=spi:0xBF41 flash_window=0", 0x301},                                   // SPI word writer
        {"flash=spi:0xEF40 flash_window=0x3000", 0x2400},                             // through the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        OpenFlash(c.keys);
        FillChip(0x00);  // old contents: only an erase brings back 0xFF
        std::vector<uint8_t> image = Pattern(c.length, c.length);
        g_progress.clear();
        EXPECT_EQ(KopGenericWriteFlashImage(Handle, image.data(), c.length, RecordProgress), KOP_SUCCESS);
        const std::vector<uint8_t> chip = ChipBytes();
        // Compares as many bytes as the image has; what the chip holds after them is not looked
        // at.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.begin()));
        if (!c.block_commands) {  // the block-command writer leaves the chip in program-verify mode
            EXPECT_EQ(ReadBack(0, c.length), image);
        }
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.front(), 0);
        EXPECT_TRUE(Monotonic(g_progress));
        EXPECT_EQ(Device().WindowWritesDisabled, 0u);  // writes were enabled around the writer
        // Each case opens a different device, so the adapter is closed before the next one.
        Close();
    }
}

TEST_F(FlashImageTest, WriteFlashImageEx_RefusalsTouchNothing) {
    struct Case {
        uint32_t length;
        // Bit 0x2 is what lets the generic write go ahead: 0x1 alone is refused with the MAC
        // address message, while 0x3 succeeds in the next test.
        uint32_t flags;
        bool null_image;
        uint32_t status;
        const char* log;
    } cases[] = {
        {0x100, 0x1, false, KOP_NOT_IMPLEMENTED, "MAC address preservation not supported in generic function.\n"},
        {0x20001, 0x2, false, KOP_FLASH_IMAGE_BAD, "ERROR: Bad flash image.\n"},  // above the chip
        {0x100, 0x2, true, KOP_INVALID_PARAMETER, nullptr},
        {0, 0x2, false, KOP_INVALID_PARAMETER, nullptr},
    };
    OpenFlash("flash=spi:0xEF40 flash_window=0");
    // One byte longer than the 0x20000-byte chip, so the case that is too long still passes a
    // buffer that really holds 0x20001 bytes.
    std::vector<uint8_t> image = Pattern(0x20001, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Log();
        EXPECT_EQ(
            KopGenericWriteFlashImageEx(Handle, c.null_image ? nullptr : image.data(), c.length, c.flags, nullptr),
            c.status);
        if (c.log != nullptr) {
            EXPECT_NE(Log().find(c.log), std::string::npos);
        }
    }
    // Checked after the loop, so the sum covers every refused call. A single erase or page program
    // in any of them would show.
    EXPECT_EQ(Spi().SectorErases + Spi().ChipErases + Spi().PagePrograms, 0u);
    auto* stale = reinterpret_cast<KOP_ADAPTER_HANDLE>(image.data());  // not in the handle table
    // Image, length and flags would be acceptable here, which leaves the handle as the reason for
    // the refusal.
    EXPECT_EQ(KopGenericWriteFlashImageEx(stale, image.data(), 0x100, 0x2, nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(FlashImageTest, WriteFlashImageEx_NoEraseFlag_WritesOverTheOldContents) {
    OpenFlash("flash=spi:0xEF40 flash_window=0");
    std::vector<uint8_t> image = Pattern(0x200, 1);
    // 0x3 combines 0x2, without which the call is refused, with 0x1, which leaves out the erase.
    // The erase counters below confirm the second part.
    EXPECT_EQ(KopGenericWriteFlashImageEx(Handle, image.data(), 0x200, 0x3, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Spi().SectorErases + Spi().ChipErases, 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Spi().Memory.begin()));
}

TEST_F(FlashImageTest, WriteFlashImage_EraseStaysBusy_GivesUpAfterTenAttempts) {
    OpenFlash("flash=spi:0xEF40 flash_window=0 flash_busy_fault=stuck");
    std::vector<uint8_t> image = Pattern(0x100, 1);
    uint32_t status = KopGenericWriteFlashImage(Handle, image.data(), 0x100, nullptr);
    EXPECT_NE(status, KOP_SUCCESS);
    // Nothing may be programmed once the erase has failed, since programming over unerased bytes
    // would leave a mixture of old and new data.
    EXPECT_EQ(Spi().PagePrograms, 0u);
    EXPECT_NE(Log().find("ERROR: Flash erase failed\n"), std::string::npos);
    // The pins must be given back on the error path too, not just after a successful write.
    EXPECT_TRUE(PinsReleased());
}

// ---- region write ----

TEST_F(FlashImageTest, WriteFlashRegionEx_ChecksOffsetAndAlignmentThenErasesAndWritesOnlyTheRegion) {
    struct Case {
        // A small size other than 0 decides the alignment, even if a large one is present. Offset
        // 0x1000 therefore fails with sizes 0 and 0x10000, although it would fit a sector size of
        // 0x1000.
        uint32_t small, large;  // sector sizes the handle keeps
        // The offsets aim at one check each. 0x21000 is aligned to 0x1000 but starts beyond the
        // 0x20000-byte chip, while 0x1F000 is a valid start whose 0x1001 bytes would end at
        // 0x20001. The first case, 0x1100 bytes at 0x3000, reaches 0x100 bytes into a second
        // sector.
        uint32_t offset, length;
        uint32_t status;
        const char* log;
        uint32_t flags = 0;
    } cases[] = {
        {0x1000, 0x10000, 0x3000, 0x1100, KOP_SUCCESS, nullptr},
        {0, 0x10000, 0x10000, 0x200, KOP_SUCCESS, nullptr},  // large sectors when there are no small ones
        {0, 0, 0, 0x200, KOP_SUCCESS, nullptr, 0x1},         // no sector erase: offset 0 only, erased before
        {0, 0, 0x1000, 0x200, KOP_FLASH_INDEX_BAD_OUT_RANGE,
         "Flash sector erase not supported on this hardware.  Unable to program flash at region offset 0x1000\n"},
        {0x1000, 0x10000, 0x1800, 0x200, KOP_FLASH_INDEX_BAD_OUT_RANGE,
         "Flash region offset does not align to Flash sector size.  Sector size = 0x1000 and requested Region Offset "
         "= 0x1800\n"},
        {0, 0x10000, 0x1000, 0x200, KOP_FLASH_INDEX_BAD_OUT_RANGE,
         "Flash region offset does not align to Flash sector size.  Sector size = 0x10000 and requested Region "
         "Offset = 0x1000\n"},
        {0x1000, 0x10000, 0x21000, 0x10, KOP_FLASH_INDEX_BAD_OUT_RANGE, "Incorrect Region Offset 0x21000\n"},
        {0x1000, 0x10000, 0x1F000, 0x1001, KOP_FLASH_IMAGE_BAD, nullptr},  // passes the chip's end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " small " + std::to_string(c.small));
        OpenFlash("flash=spi:0xEF40 flash_window=0");
        // Replaces the sizes in the handle after identification, so one chip model can stand in
        // for hardware with small sectors, with large ones alone, or with no sector erase.
        Handle->FlashInformation.SmallSectorSize = c.small;
        Handle->FlashInformation.LargeSectorSize = c.large;
        // Programming flash can only clear bits. Where the call erases, old contents of 0x5A prove
        // that the erase took place; with flag 0x1 nothing is erased, so the chip has to start out
        // as 0xFF.
        const uint8_t old = c.flags == 0 ? 0x5A : 0xFF;
        Spi().Memory.Fill(0, Spi().Memory.size(), old);
        std::vector<uint8_t> image = Pattern(c.length, 9);
        Log();
        EXPECT_EQ(KopGenericWriteFlashRegionEx(Handle, image.data(), c.length, c.offset, c.flags, nullptr), c.status);
        if (c.status == KOP_SUCCESS) {
            EXPECT_TRUE(std::equal(image.begin(), image.end(), Spi().Memory.begin() + c.offset));
            // Looks at the bytes below the region, which must keep their old value. For offset 0
            // the range is empty and the check passes by itself.
            EXPECT_TRUE(std::all_of(Spi().Memory.begin(), Spi().Memory.begin() + c.offset,
                                    [old](uint8_t b) { return b == old; }));
        } else {
            EXPECT_EQ(Spi().SectorErases + Spi().PagePrograms, 0u);
        }
        if (c.log != nullptr) {
            EXPECT_NE(Log().find(c.log), std::string::npos);
        }
        Close();
    }
}

TEST_F(FlashImageTest, WriteFlashRegion_UnidentifiedChip_AnswersNotImplemented) {
    // Uses Open instead of OpenFlash, so the identification step is left out and the handle does
    // not know its chip.
    Open("flash=spi:0xEF40 flash_window=0");
    std::vector<uint8_t> image = Pattern(0x10, 1);
    EXPECT_EQ(KopGenericWriteFlashRegion(Handle, image.data(), 0x10, 0, nullptr), KOP_NOT_IMPLEMENTED);
}

TEST_F(FlashImageTest, GenericEraseFlashRegion_AnswersTimeoutAndLeavesTheFlash) {
    OpenFlash("flash=spi:0xEF40 flash_window=0");
    Spi().Memory.Write(0x1000, 0x12);
    // The number of commands is kept so that the test can show the call sends nothing to the chip:
    // the timeout is its plain answer, not the result of waiting.
    size_t frames = Spi().Commands.size();
    EXPECT_EQ(_KopGenericEraseFlashRegion(Handle, 0x1000, 0x1000), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Spi().Memory[0x1000], 0x12);
    EXPECT_EQ(Spi().Commands.size(), frames);
}

// ---- reads ----

TEST_F(FlashImageTest, ReadFlashImage_SizeQuery_AnswersNotEnoughSpaceWithTheFlashSize) {
    // The chip is larger than the window, which separates the two sizes the call can report:
    // 0x3000 for the window and 0x8000 for the chip.
    OpenFlash("flash=spi:0xEF40 flash_size=0x8000 flash_window=0x3000");
    uint32_t length = 0;
    // A null buffer with length 0 asks for the size. The answer is the window's size, and a length
    // one byte short of it gets the same answer.
    EXPECT_EQ(KopMemReadFlashImageWithSemaphore(Handle, nullptr, &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 0x3000u);
    // As large as the biggest length passed below, so the buffer matches what each call is told
    // about it.
    std::vector<uint8_t> buffer(0x40000);
    length = 0x2FFF;
    EXPECT_EQ(KopMemReadFlashImageWithSemaphore(Handle, buffer.data(), &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 0x3000u);
    length = 0x40000;  // above the chip: cut to its size, refused
    EXPECT_EQ(KopMemReadFlashImageWithSemaphore(Handle, buffer.data(), &length, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(length, 0x8000u);
    std::vector<uint8_t> contents = Pattern(0x8000, 4);
    Spi().Memory = contents;
    // The length is still the 0x8000 stored by the refused call. The corrected value is now
    // accepted, and the read runs on past the window to the end of the chip.
    EXPECT_EQ(KopMemReadFlashImageWithSemaphore(Handle, buffer.data(), &length, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), buffer.begin()));
}

TEST_F(FlashImageTest, ReadFlashData_PastTheWindow_ContinuesOverSpiFromTheWindowsEnd) {
    struct Case {
        // window_reads is the number of bytes expected through the window. A read of 0x300 bytes
        // at 0x2F00 gets 0x100 of them up to the window's end at 0x3000 and the other 0x200 over
        // SPI.
        uint32_t offset, length, window_reads;
    } cases[] = {
        {0x2F00, 0x300, 0x100},  // starts in the window
        {0x3100, 0x80, 0},       // starts beyond it
        {0x100, 0x200, 0x200},   // inside it
    };
    OpenFlash("flash=spi:0xEF40 flash_window=0x3000");
    std::vector<uint8_t> contents = Pattern(0x20000, 2);
    Spi().Memory = contents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The adapter stays open for all the cases, so the counter must start again from 0 for
        // each.
        Device().WindowReads = 0;
        std::vector<uint8_t> bytes = ReadBack(c.offset, c.length);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), contents.begin() + c.offset));
        EXPECT_EQ(Device().WindowReads, c.window_reads);
        EXPECT_TRUE(PinsReleased());
        EXPECT_EQ(Handle->FlashInformation.ReadOwnershipHeld, 0);
    }
}

TEST_F(FlashImageTest, ReadFlashData_NoWindow_ReadsOverSpi) {
    OpenFlash("flash=spi:0xEF40 flash_window=0");
    std::vector<uint8_t> contents = Pattern(0x20000, 6);
    Spi().Memory = contents;
    std::vector<uint8_t> bytes = ReadBack(0x1234, 0x500);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), contents.begin() + 0x1234));
    EXPECT_NE(Log().find("Flash not mapped! Using bit-banging."), std::string::npos);
    // Without a window the whole read goes over SPI, and no ownership is taken or given back
    // through the recorded functions.
    EXPECT_TRUE(Record().OwnershipEvents.empty());
}

TEST_F(FlashImageTest, ReadFlashData_LongRead_GivesOwnershipBackFor5MsEvery4096Bytes) {
    OpenFlash("flash=spi:0xEF40 flash_window=0x3000");
    std::vector<uint8_t> bytes(0x2400);
    EXPECT_EQ(KopMemReadFlashData(Handle, 0, 0x2400, bytes.data(), RecordProgress), KOP_SUCCESS);
    // The percentages are rounded down: 4096 * 100 / 9216 is 44 and 8192 * 100 / 9216 is 88. The
    // last slice of 1024 bytes brings no report, so 100 is not expected.
    EXPECT_EQ(g_progress, (std::vector<int>{44, 88}));  // 4096 and 8192 of 9216 bytes
    const auto& events = Record().OwnershipEvents;
    // Three slices of 4096, 4096 and 1024 bytes each take and release ownership once, which makes
    // six events with the takes at the even places.
    ASSERT_EQ(events.size(), 6u);
    for (size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].Taken, k % 2 == 0) << k;
        EXPECT_FALSE(events[k].Taken && events[k].Write) << k;  // taken for reading
    }
    // Events 1 and 3 are releases and events 2 and 4 the takes that follow, so each difference is
    // the time for which the flash was free for others.
    EXPECT_GE(events[2].Nanoseconds - events[1].Nanoseconds, 5'000'000u);
    EXPECT_GE(events[4].Nanoseconds - events[3].Nanoseconds, 5'000'000u);
}

TEST_F(FlashImageTest, ReadFlashData_Failures) {
    struct Case {
        // The number of the first acquire that fails, with 0 for none. A read of 0x1100 bytes
        // needs a second slice after 4096 bytes, so 2 lets the first slice through and fails the
        // next.
        int fail_acquire_from;
        // The last two cases test the range check. 0x1FF00 + 0x101 is one byte past the
        // 0x20000-byte chip. 0xFFFFFF00 + 0x200 would wrap to 0x100 in 32 bits and look valid if
        // the sum were simply compared with the size.
        uint32_t offset, length;
        uint32_t status;
        const char* log;
    } cases[] = {
        {1, 0, 0x100, KOP_FLASH_BUSY, nullptr},                  // busy from the start
        {2, 0, 0x1100, KOP_FLASH_BUSY, "Lost flash access!\n"},  // lost between slices
        {0, 0x1FF00, 0x101, KOP_INVALID_PARAMETER, "Trying to read beyond flash size!"},
        {0, 0xFFFFFF00, 0x200, KOP_INVALID_PARAMETER, "Trying to read beyond flash size!"},  // would wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        OpenFlash("flash=spi:0xEF40 flash_window=0x3000");
        // Starts a fresh record after opening, so the failure setting applies to the read under
        // test and not to OpenFlash.
        Record() = FlashFamilyRecord{};
        Record().FailAcquireFrom = c.fail_acquire_from;
        std::vector<uint8_t> bytes(c.length);
        Log();
        EXPECT_EQ(KopMemReadFlashData(Handle, c.offset, c.length, bytes.data(), nullptr), c.status);
        if (c.log != nullptr) {
            EXPECT_NE(Log().find(c.log), std::string::npos);
        }
        // Holds for each failure, including the one in the middle of a read: no slice may leave
        // ownership marked as held.
        EXPECT_EQ(Handle->FlashInformation.ReadOwnershipHeld, 0);
        Close();
    }
}

// ---- shared-image write ----

class SharedImageTest : public FlashImageTest {
protected:
    void SetUp() override {
        FlashImageTest::SetUp();
        OpenFlash("flash=spi:0xEF40 flash_window=0");
        FillModuleSlots();
        // Far larger than the emulated chip, which does no harm because the module functions
        // record their data instead of writing it.
        Handle->FlashInformation.FlashSize = 0x200000;  // what the family knows of its flash
        Handle->EepromInformation.Size = 0x40;
        // Kind 2 is accepted by the shared write; the failure cases show that kind 1 is refused.
        Handle->EepromInformation.Kind = 2;
        Image = Pattern(0x100000, 1);
        // Module 0 goes to the EEPROM function and modules 3 and 7 to UpdateFlashModule. Module 30
        // is listed as supported to show that the call still passes over it.
        g_modules.Supported = {0, 3, 7, 30};
    }
    std::vector<uint8_t> Image;
};

TEST_F(SharedImageTest, WritesEveryModuleAfterRecomputingTheImagesCrcs) {
    struct Case {
        // Bit 0x4 leaves out module 7 and bit 0x2 asks for the MAC addresses to be kept. In
        // KopGenericWriteFlashImageEx the same bit 0x2 is instead needed for the write to go
        // ahead.
        uint32_t flags;
        std::vector<uint32_t> updated;
        uint8_t keep_macs;
    } cases[] = {
        {0, {3, 7}, 0},
        {0x4, {3}, 0},  // module 7 left as it is
        {0x2, {3, 7}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        g_modules = ModuleFamily{};
        g_modules.Supported = {0, 3, 7, 30};
        g_progress.clear();
        // The call changes the image in place, so each case needs a new one; otherwise the stamp
        // of an earlier case would satisfy the checks below.
        Image = Pattern(0x100000, 1);
        EXPECT_EQ(KopGenericWriteSharedFlashImageEx(Handle, Image.data(), 0x100000, c.flags, RecordProgress),
                  KOP_SUCCESS);
        EXPECT_EQ(Image[0], 0xEF);  // the CRC step's word 0, copied back little-endian
        EXPECT_EQ(Image[1], 0xBE);
        EXPECT_EQ(g_modules.Updated, c.updated);
        // The first module updated is 3, whose data starts at 0x3000. With seed 1 that byte is
        // 0x31.
        EXPECT_EQ(g_modules.UpdatedFirstBytes[0], Image[3 * kModuleStride]);
        // The module's 0x100 bytes arrive as 0x80 words.
        ASSERT_EQ(g_modules.EepromWords.size(), kModuleLength / 2);
        EXPECT_EQ(g_modules.EepromWords[0], 0xBEEF);
        // Checks the byte order of an unstamped word: bytes 0x0F and 0x16 form 0x160F.
        EXPECT_EQ(g_modules.EepromWords[1], Image[2] | Image[3] << 8);
        EXPECT_EQ(g_modules.EepromKeepMacs, c.keep_macs);
        EXPECT_EQ(g_modules.EepromKeepPointers, 1);
        // The expected list is the same when flag 0x4 leaves out module 7, so a skipped module
        // still counts towards the progress.
        EXPECT_EQ(g_progress, (std::vector<int>{0, 33, 66, 100}));  // modules 0, 3, 7; 30 lies past the image's modules
    }
}

TEST_F(SharedImageTest, Failures) {
    struct Case {
        // The bad lengths miss the limits by two bytes, one 16-bit word: 0xFFFFE is just under
        // 0x100000 and 0x200002 just over the FlashSize of 0x200000.
        uint32_t length;
        uint32_t kind;
        uint32_t fail_update;
        bool fail_eeprom;
        uint32_t status;
        // Separates refusals made before the image is touched from failures that come after the
        // CRC step has already changed it.
        bool crcs_done;
    } cases[] = {
        {0xFFFFE, 2, 0xFFFFFFFF, false, KOP_FLASH_IMAGE_BAD, false},   // below 1 MiB
        {0x200002, 2, 0xFFFFFFFF, false, KOP_FLASH_IMAGE_BAD, false},  // above the flash
        {0x100000, 1, 0xFFFFFFFF, false, KOP_NOT_IMPLEMENTED, false},  // EEPROM of its own
        {0x100000, 2, 3, false, KOP_FLASH_WRITE_FAILED, true},         // a module write fails
        {0x100000, 2, 0xFFFFFFFF, true, KOP_EEPROM_WRITE_FAILURE, true},
    };
    std::vector<uint8_t> large = Pattern(0x200002, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        g_modules = ModuleFamily{};
        g_modules.Supported = {0, 3, 7};
        g_modules.FailUpdateModule = c.fail_update;
        g_modules.FailEeprom = c.fail_eeprom;
        // The adapter stays open throughout, so the kind must be set for each case, or the refused
        // kind 1 would carry over into the next.
        Handle->EepromInformation.Kind = c.kind;
        large = Pattern(0x200002, 1);
        g_progress.clear();
        EXPECT_EQ(KopGenericWriteSharedFlashImageEx(Handle, large.data(), c.length, 0, RecordProgress), c.status);
        // The pattern starts with 0x01 and 0x08, so the two stamped bytes can be there only if the
        // CRC step ran.
        EXPECT_EQ(large[0] == 0xEF && large[1] == 0xBE, c.crcs_done);
        if (c.crcs_done) {
            // A failed write still ends its progress at 100, so a caller has to judge success by
            // the status.
            EXPECT_EQ(g_progress.back(), 100);
            // The first failure stops the run: neither a failed module 3 nor a failed EEPROM write
            // may be followed by module 7.
            EXPECT_TRUE(std::find(g_modules.Updated.begin(), g_modules.Updated.end(), 7u) == g_modules.Updated.end());
        }
    }
    EXPECT_EQ(KopGenericWriteSharedFlashImage(Handle, nullptr, 0x100000, nullptr), KOP_INVALID_PARAMETER);
}

// ---- NVM verification ----

TEST_F(FlashImageTest, VerifyNvm_ComparesEachSupportedModuleWithTheImage) {
    struct Case {
        uint32_t empty_module;
        // The value 0 can mean no change because flash byte 0 lies in module 0, which is not
        // compared.
        uint32_t corrupt_at;  // flash byte changed, or 0
        uint32_t status;
        uint32_t failed_module;
        // Modules 1, 2 and 5 count as thirds. With module 2 corrupt, 66 is still reported before
        // the call gives up, and an empty module 1 counts like one that was compared.
        std::vector<int> progress;
        const char* log;
    } cases[] = {
        {0xFFFFFFFF, 0, KOP_SUCCESS, 99, {33, 66, 100}, nullptr},
        {0xFFFFFFFF,
         2 * kModuleStride + 0x11,
         KOP_FLASH_IMAGE_BAD,
         2,
         {33, 66},
         "KopGenericVerifyNvm: Error 0xC86A2010 - module 2 verification failed\n"},
        {1, 0, KOP_SUCCESS, 99, {33, 66, 100}, "KopGenericVerifyNvm: Warning 0xC86A2036 - Empty module 1 pointer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corrupt_at);
        OpenFlash("flash=spi:0xEF40 flash_window=0x8000");
        // Every case opens the adapter anew, so the slots have to be filled again.
        FillModuleSlots();
        g_modules = ModuleFamily{};
        g_modules.Supported = {0, 1, 2, 5, 22};  // 0 and 22 are not verified
        g_modules.EmptyModule = c.empty_module;
        std::vector<uint8_t> image = Pattern(0x8000, 8);
        Spi().Memory.WriteRange(0, image);
        // Inverting the bits guarantees a byte that differs from the image, whatever the pattern
        // has there.
        if (c.corrupt_at != 0) Spi().Memory.Write(c.corrupt_at, static_cast<uint8_t>(Spi().Memory[c.corrupt_at] ^ 0xFF));
        // 99 is no module number used here, so finding it afterwards means the call reported no
        // failed module.
        uint32_t failed = 99, offset = 0;
        g_progress.clear();
        Log();
        EXPECT_EQ(KopGenericVerifyNvm(Handle, image.data(), 0x8000, &failed, &offset, RecordProgress), c.status);
        EXPECT_EQ(failed, c.failed_module);
        EXPECT_EQ(g_progress, c.progress);
        if (c.corrupt_at != 0) {
            // The offset counts from the start of the module, not of the flash: the changed byte
            // at 0x2011 is reported as 0x11 in module 2.
            EXPECT_EQ(offset, 0x11u);
        }
        if (c.log != nullptr) {
            EXPECT_NE(Log().find(c.log), std::string::npos);
        }
        Close();
    }
}

// ---- family queries ----

uint32_t ImageType(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t length, uint32_t* type) {
    *type = length;
    return KOP_SUCCESS;
}

uint32_t SecurityCheckDisabled(KOP_ADAPTER_HANDLE, uint8_t* disabled) {
    *disabled = 1;
    return KOP_SUCCESS;
}

TEST_F(FlashImageTest, FamilyQueries_AnswerNotImplementedForAnEmptySlotAndPassThroughOtherwise) {
    OpenFlash("flash=spi:0xEF40 flash_window=0");
    uint8_t image[20] = {};
    uint32_t type = 0;
    uint8_t disabled = 0;
    EXPECT_EQ(KopGetFlashImageType(Handle, image, 20, &type), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopIsSecurityCheckDisabled(Handle, &disabled), KOP_NOT_IMPLEMENTED);
    // The slot is still empty here, yet the answer differs from the line above, so the null
    // pointer is checked before the slot. It gets the status of a bad handle, not
    // KOP_INVALID_PARAMETER.
    EXPECT_EQ(KopIsSecurityCheckDisabled(Handle, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    Handle->Functions.GetFlashImageType = ImageType;
    Handle->Functions.IsSecurityCheckDisabled = SecurityCheckDisabled;
    EXPECT_EQ(KopGetFlashImageType(Handle, image, 20, &type), KOP_SUCCESS);
    // ImageType answers with the length it was given, so 20 shows that the argument and the result
    // both passed through unchanged.
    EXPECT_EQ(type, 20u);
    EXPECT_EQ(KopIsSecurityCheckDisabled(Handle, &disabled), KOP_SUCCESS);
    EXPECT_EQ(disabled, 1);
    auto* stale = reinterpret_cast<KOP_ADAPTER_HANDLE>(image);  // not in the handle table
    // Both slots of the real handle are filled by now, so these two refusals come from the handle
    // itself.
    EXPECT_EQ(KopIsSecurityCheckDisabled(stale, &disabled), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopGetFlashImageType(stale, image, 20, &type), KOP_ADAPTER_HANDLE_INVALID);
}

}  // namespace

}  // namespace kopflashimage_test
