// Flash through the mapped window and parallel flash chips, on an opened test-family adapter
// whose device carries an emulated parallel flash in its BAR 1 window (emu/devices/emuflash.h): the
// accessors and their range and alignment rules, ownership around them, identification by the
// software-ID cycles, erase and the three image writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/flashfamily.h"

namespace kopflashwindow_test {

namespace {

// The progress callback receives nothing but a percentage, so it has no way to reach the fixture;
// the calls are collected here instead. SetUp empties the list, and the image writer test empties
// it again for each case.
std::vector<int> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

// Bytes with every fifth one erased (0xFF).
std::vector<uint8_t> Image(size_t length) {
    std::vector<uint8_t> bytes(length);
    // The remainder modulo 255 lies between 0 and 254, so 0xFF appears only at every fifth
    // position. An image of 1100 bytes therefore has 220 erased bytes and 880 that need
    // programming, which the writer test counts on.
    for (size_t i = 0; i < length; ++i) bytes[i] = i % 5 == 4 ? 0xFF : static_cast<uint8_t>((i * 13 + 1) % 255);
    return bytes;
}

class WindowFlashTest : public FlashAdapterTest {
protected:
    void SetUp() override {
        FlashAdapterTest::SetUp();
        g_progress.clear();
    }
    // Compares the start of the chip with the given bytes and looks no further, so a test that
    // cares about the rest checks it separately. The chip must be at least as long as the
    // argument, because this form of std::equal does not check the second range.
    bool Holds(const std::vector<uint8_t>& bytes) {
        return std::equal(bytes.begin(), bytes.end(), Parallel().Memory.begin());
    }
    bool Blank() {
        return std::all_of(Parallel().Memory.begin(), Parallel().Memory.end(), [](uint8_t b) { return b == 0xFF; });
    }
};

// ---- accessors ----

TEST_F(WindowFlashTest, MemAccessors_CheckRangeAndReadAlignment) {
    Open("flash=parallel:0x1F05 flash_size=0x8000");
    // The offsets below are chosen around this size: 0x7FFF is the last byte of the window and
    // 0x8000 the first one outside it.
    ASSERT_EQ(WindowSize, 0x8000u);
    std::vector<uint8_t>& memory = Parallel().Memory;
    // Neighbouring bytes differ by 3, so a read from a wrong offset shows. Offsets 2 and 3 hold
    // 0x0D and 0x10, and a 16-bit read at 2 must give 0x100D.
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 3 + 7);
    // Builds the expected value with the lower address in the low byte; dword does the same with
    // two words. Both read the chip's memory at the time of the call.
    auto word = [&memory](uint32_t at) { return static_cast<uint16_t>(memory[at] | memory[at + 1] << 8); };
    auto dword = [&](uint32_t at) { return word(at) | static_cast<uint32_t>(word(at + 2)) << 16; };

    // The reads must stay before the writes in this list, since the check after the switch uses
    // access >= Write8 to recognise a write.
    enum Access { Read8, Read16, Read32, Write8, Write16, Write32 };
    // The range is judged before the alignment: a 16-bit read at 0x7FFF is odd and too long, and
    // answers KOP_INVALID_PARAMETER. A 16-bit read at 5 stays inside one 4-byte group and works,
    // while one at 3 would cross into the next group and is refused. The writes have no such rule,
    // so Write16 at 3 succeeds.
    struct Case {
        Access access;
        uint32_t offset;
        uint32_t status;
    } cases[] = {
        {Read8, 0, KOP_SUCCESS},
        {Read8, 0x7FFF, KOP_SUCCESS},
        {Read8, 0x8000, KOP_INVALID_PARAMETER},
        {Read16, 2, KOP_SUCCESS},
        {Read16, 5, KOP_SUCCESS},
        {Read16, 3, KOP_FLASH_INDEX_BAD_OUT_RANGE},
        {Read16, 0x7FFE, KOP_SUCCESS},
        {Read16, 0x7FFF, KOP_INVALID_PARAMETER},
        {Read32, 4, KOP_SUCCESS},
        {Read32, 2, KOP_FLASH_INDEX_BAD_OUT_RANGE},
        {Read32, 0x7FFC, KOP_SUCCESS},
        {Read32, 0x7FFD, KOP_INVALID_PARAMETER},
        {Write8, 0x7FFF, KOP_SUCCESS},
        {Write8, 0x8000, KOP_INVALID_PARAMETER},
        {Write16, 3, KOP_SUCCESS},
        {Write32, 0x7FFC, KOP_SUCCESS},
        {Write32, 0x7FFD, KOP_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.access) + " at " + std::to_string(c.offset));
        // The device's counter keeps running over all cases, so each case compares it with the
        // value it had before.
        uint32_t writes = Device().WindowWrites;
        uint8_t v8 = 0;
        uint16_t v16 = 0;
        uint32_t v32 = 0;
        switch (c.access) {
            case Read8:
                EXPECT_EQ(KopMemReadFlash8(Handle, c.offset, &v8), c.status);
                if (c.status == KOP_SUCCESS) {
                    EXPECT_EQ(v8, memory[c.offset]);
                }
                break;
            case Read16:
                EXPECT_EQ(KopMemReadFlash16(Handle, c.offset, &v16), c.status);
                if (c.status == KOP_SUCCESS) {
                    EXPECT_EQ(v16, word(c.offset));
                }
                break;
            case Read32:
                EXPECT_EQ(KopMemReadFlash32(Handle, c.offset, &v32), c.status);
                if (c.status == KOP_SUCCESS) {
                    EXPECT_EQ(v32, dword(c.offset));
                }
                break;
            case Write8:
                EXPECT_EQ(KopMemWriteFlash8(Handle, c.offset, 0x12), c.status);
                break;
            case Write16:
                EXPECT_EQ(KopMemWriteFlash16(Handle, c.offset, 0x1234), c.status);
                break;
            case Write32:
                EXPECT_EQ(KopMemWriteFlash32(Handle, c.offset, 0x12345678), c.status);
                break;
        }
        // The device counts a write once per byte, so a 32-bit write adds 4. Reads also end up
        // with 4 here, but the value is used for writes alone. A refused write must leave the
        // counter where it was.
        uint32_t width = c.access == Write8 ? 1 : c.access == Write16 ? 2 : 4;
        if (c.access >= Write8) {
            EXPECT_EQ(Device().WindowWrites - writes, c.status == KOP_SUCCESS ? width : 0);
        }
    }

    uint8_t value = 0;
    EXPECT_EQ(KopMemReadFlash8(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopMemReadFlash8(nullptr, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
    // Without a mapped window even offset 0 is refused, for reads and writes alike. This comes
    // last because the accessors cannot reach the chip afterwards.
    Handle->FlashInformation.FlashWindow = nullptr;
    EXPECT_EQ(KopMemReadFlash8(Handle, 0, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopMemWriteFlash8(Handle, 0, 0), KOP_INVALID_PARAMETER);
}

// The WithSemaphore accessors are checked in three states of the flash semaphore: free, already
// held by the caller, and held by the firmware. The ownership event list shows what each call did.
TEST_F(WindowFlashTest, MemAccessorsWithSemaphore_TakeOwnershipOfTheirKindUnlessHeld) {
    Open("flash=parallel:0x1F05 flash_size=0x8000");
    Parallel().Memory[0x10] = 0x42;
    uint8_t value = 0;
    EXPECT_EQ(KopMemReadFlash8WithSemaphore(Handle, 0x10, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x42);
    const auto& events = Record().OwnershipEvents;
    // One read leaves exactly two events, a take for reading and the release. The later parts
    // expect the count to stay at 2, which means no further take or release happened.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].Taken);
    EXPECT_FALSE(events[0].Write);
    EXPECT_FALSE(events[1].Taken);

    // Held by the caller: used as it is and not given back.
    Handle->FlashInformation.WriteOwnershipHeld = 1;
    EXPECT_EQ(KopMemWriteFlash16WithSemaphore(Handle, 0x20, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(events.size(), 2u);
    // The held flag has to be cleared before the next part; otherwise the accessor would rely on
    // the caller's ownership and not meet the firmware's hold.
    Handle->FlashInformation.WriteOwnershipHeld = 0;

    // The firmware holds the semaphore: nothing is done.
    Model().FlashHardware->Semaphore->FirmwareHolds = true;
    uint32_t writes = Device().WindowWrites;
    EXPECT_EQ(KopMemWriteFlash32WithSemaphore(Handle, 0x20, 0), KOP_FLASH_BUSY);
    EXPECT_EQ(Device().WindowWrites, writes);
    EXPECT_EQ(events.size(), 2u);
}

// ---- parallel flash ----

TEST_F(WindowFlashTest, GetFlashIdAndSize_ReadsTheSoftwareIdAndLeavesIdMode) {
    // The size comes from the identified chip and not from the emulated memory: id 0x1F05 reports
    // 0x20000 although flash_size is 0x8000. An unknown id is still a success, with the id passed
    // on and a size of 0.
    struct Case {
        const char* keys;
        uint16_t id;
        uint32_t size;
    } cases[] = {
        {"flash=parallel:0x1F05 flash_size=0x8000", 0x1F05, 0x20000},
        {"flash=parallel:0xEF70 flash_size=0x8000", 0xEF70, 0xFA0000},
        {"flash=parallel:0x7A02 flash_size=0x8000 flash_cmdset=block", 0x7A02, 0x40000},
        {"flash=parallel:0x1F05 flash_size=0x8000 flash_id_fault=wrong flash_wrong_id=0x4321", 0x4321, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        // A marker that equals no byte of the ids below, so a chip left in ID mode cannot be
        // mistaken for one that reads its memory.
        Parallel().Memory[0] = 0x5A;
        // Starts at 1 so that the 0 expected for an unknown id must have been written by the call.
        uint32_t size = 1;
        uint16_t id = 0;
        EXPECT_EQ(_KopGetFlashIdAndSize(Handle, &size, &id), KOP_SUCCESS);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(Parallel().IdReads, 2u);
        uint8_t first = 0;
        EXPECT_EQ(KopReadFlash8(Handle, 0, &first), KOP_SUCCESS);
        EXPECT_EQ(first, 0x5A);  // back in read mode
        if (c.size == 0) {
            EXPECT_NE(Log().find("Flash ID 0x4321 not recognized\n"), std::string::npos);
        }
        Close();
    }
}

// The wrong id takes a whole identify mode (both id bytes), once.
TEST_F(WindowFlashTest, GetFlashIdAndSize_WrongIdOnce_NextIdentificationReadsTheChip) {
    Open("flash=parallel:0x1F05 flash_size=0x8000 flash_id_fault=wrong:1 flash_wrong_id=0x4321");
    uint32_t size = 0;
    uint16_t id = 0;
    EXPECT_EQ(_KopGetFlashIdAndSize(Handle, &size, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x4321);
    // The same variables are passed again, so the second call must replace the wrong id left in
    // them.
    EXPECT_EQ(_KopGetFlashIdAndSize(Handle, &size, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x1F05);
}

// Each case opens a new chip that starts out erased, and the programmed flag decides whether one
// byte is changed first. The erase has to find that byte to know that work is needed.
TEST_F(WindowFlashTest, GenericEraseFlashImage_ErasesByTheChipsMethodAndLeavesBlankChipsAlone) {
    struct Case {
        const char* keys;
        bool programmed;
    } cases[] = {
        {"flash=parallel:0x1F05 flash_size=0x8000", false},
        {"flash=parallel:0x1F05 flash_size=0x8000", true},
        {"flash=parallel:0x4242 flash_size=0x8000", true},  // unknown id: JEDEC chip erase
        {"flash=parallel:0x31B9 flash_size=0x8000 flash_cmdset=block", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + (c.programmed ? " programmed" : " blank"));
        Open(c.keys);
        if (c.programmed) Parallel().Memory[0x1234] = 0x00;
        EXPECT_EQ(KopGenericEraseFlashImage(Handle), KOP_SUCCESS);
        EXPECT_TRUE(Blank());
        // A blank chip gets no erase at all, and the next check goes further: not even a command
        // byte is written to it.
        EXPECT_EQ(Parallel().ChipErases, c.programmed ? 1u : 0u);
        if (!c.programmed) {
            EXPECT_EQ(Parallel().ByteWrites, 0u);
        }
        Close();
    }
}

TEST_F(WindowFlashTest, WaitForToggle_ChipStaysBusy_AnswersFlashWriteFailed) {
    Open("flash=parallel:0x1F05 flash_size=0x8000 flash_busy_fault=stuck");
    // No program operation is running yet, so nothing toggles and the wait ends with success
    // despite the stuck fault.
    EXPECT_EQ(_KopWaitForParallelFlashToggle(Handle), KOP_SUCCESS);
    KopEnableFlashWrites(Handle);
    // The JEDEC byte program sequence: two unlock writes, the program command 0xA0, then the data
    // byte 0x00 at 0x10. It makes the chip busy, and the fault keeps it so. The first element
    // names std::pair because the list's element type is deduced from it.
    for (auto [offset, value] : {std::pair{0x5555u, 0xAA}, {0x2AAAu, 0x55}, {0x5555u, 0xA0}, {0x10u, 0x00}}) {
        ASSERT_EQ(KopWriteFlash8(Handle, offset, static_cast<uint8_t>(value)), KOP_SUCCESS);
    }
    uint64_t start = H().NowNanoseconds();
    EXPECT_EQ(_KopWaitForParallelFlashToggle(Handle), KOP_FLASH_WRITE_FAILED);
    EXPECT_GE(H().NowNanoseconds() - start, 10'000'000u);  // 1,000 tries, 10 microseconds apart
}

TEST_F(WindowFlashTest, ImageWriters_WriteTheImageBitExact) {
    using Writer = uint32_t (*)(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, KOP_PROGRESS_CALLBACK);
    // The programs field is the number of program operations the chip should count. With 128-byte
    // pages 300 bytes take three, of 128, 128 and 44 bytes; with 64-byte pages 130 bytes take 64,
    // 64 and 2.
    struct Case {
        const char* keys;
        Writer writer;
        uint32_t length;
        uint32_t programs;
    } cases[] = {
        {"flash=parallel:0x1F05 flash_size=0x8000", _KopWriteFlashImageJedec, 1100, 880},  // erased bytes skipped
        {"flash=parallel:0x31B9 flash_size=0x8000 flash_cmdset=block", _KopWriteFlashImageBlockCommands, 1100,
         1100},                                                                                             // all bytes
        {"flash=parallel:0x1F35 flash_size=0x8000 flash_page=128", _KopWriteFlashImageJedecSized, 300, 3},  // pages
        {"flash=parallel:0x1FDC flash_size=0x8000 flash_page=64", _KopWriteFlashImageJedecSized, 130, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        std::vector<uint8_t> image = Image(c.length);
        g_progress.clear();
        KopEnableFlashWrites(Handle);
        EXPECT_EQ(c.writer(Handle, image.data(), c.length, RecordProgress), KOP_SUCCESS);
        KopDisableFlashWrites(Handle);
        EXPECT_TRUE(Holds(image));
        // Bytes behind the image must stay erased, also when the last page is only partly filled.
        // With 300 bytes and 128-byte pages the third page spans 256 to 383, and 300 to 383 must
        // still read 0xFF.
        EXPECT_TRUE(std::all_of(Parallel().Memory.begin() + c.length, Parallel().Memory.end(),
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(Parallel().Programs, c.programs);
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.front(), 0);
        Close();
    }
}

TEST_F(WindowFlashTest, ImageWriters_ByteNeverReadsBack_AnswerFlashWriteFailed) {
    using Writer = uint32_t (*)(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, KOP_PROGRESS_CALLBACK);
    struct Case {
        const char* keys;
        Writer writer;
    } cases[] = {
        {"flash=parallel:0x1F05 flash_size=0x8000 flash_window_fault=lost", _KopWriteFlashImageJedec},
        {"flash=parallel:0x31B9 flash_size=0x8000 flash_cmdset=block flash_window_fault=lost",
         _KopWriteFlashImageBlockCommands},
        {"flash=parallel:0x1F35 flash_size=0x8000 flash_page=128 flash_window_fault=lost",
         _KopWriteFlashImageJedecSized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        // Sixteen bytes are enough to fail: the first one is 0x01, so even the writer that skips
        // erased bytes has something to program and read back.
        std::vector<uint8_t> image = Image(16);
        KopEnableFlashWrites(Handle);
        // The null progress callback is part of the check, as the writers must accept a caller
        // that wants no reports.
        EXPECT_EQ(c.writer(Handle, image.data(), 16, nullptr), KOP_FLASH_WRITE_FAILED);
        Close();
    }
}

}  // namespace

}  // namespace kopflashwindow_test
