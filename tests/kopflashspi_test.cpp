// Serial flash over bit-banged SPI and the serial image writers, on an opened test-family adapter
// whose device carries an emulated SPI flash (emu/devices/emuflash.h): identification against the chip
// table, reads, erases with their busy and timeout paths in virtual time, the status register,
// and image writes through the window (with flash ownership) and over SPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/flashfamily.h"

namespace kopflashspi_test {

namespace {

// The seed gives each caller its own data, and the i >> 8 term makes neighbouring 256-byte blocks
// differ. Because i * 7 repeats every 256 bytes, a page written to the wrong place would otherwise
// go unnoticed. With seed 3, byte 0 is 0x03 and byte 256 is 0x02.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 8));
    return bytes;
}

// Global because the progress callback is a plain function that gets only the percentage and has
// nowhere to carry a test object. SetUp empties it, and a test that reports more than once clears
// it again itself.
std::vector<int> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

class SpiFlashTest : public FlashAdapterTest {
protected:
    void SetUp() override {
        FlashAdapterTest::SetUp();
        g_progress.clear();
    }
    // Opens the adapter on a chip and identifies it.
    void OpenIdentified(const std::string& keys, bool ownership_slots = true) {
        Open(keys, ownership_slots);
        // A failed ASSERT returns from this helper only, so the calling test still runs its next
        // lines.
        ASSERT_EQ(_KopSerialIdentifyFlash(Handle), KOP_SUCCESS);
    }
    // Checks the half-open range from..to: the byte at to is not looked at, and an empty range
    // counts as erased.
    bool Erased(uint32_t from, uint32_t to) {
        return std::all_of(Spi().Memory.begin() + from, Spi().Memory.begin() + to, [](uint8_t b) { return b == 0xFF; });
    }
    // std::equal takes its length from bytes alone, so the caller must keep offset plus size
    // inside the chip's memory.
    bool Holds(uint32_t offset, const std::vector<uint8_t>& bytes) {
        return std::equal(bytes.begin(), bytes.end(), Spi().Memory.begin() + offset);
    }
    // Virtual time in nanoseconds. Tests compare differences only, so waits of many seconds can be
    // checked without real waiting.
    uint64_t Now() { return H().NowNanoseconds(); }
};

// ---- identification ----

TEST_F(SpiFlashTest, IdentifyFlash_AppliesTheMatchingRowAndSize) {
    // The id expected in the handle may differ from the one the chip sends. Family 0x2020 becomes
    // 0x20FD with capacity 0x11 (2^17 = 0x20000 bytes) and 0x20FE with 0x13 (2^19 = 0x80000),
    // while 0x2080 keeps its id with capacity 0x14. For 0xBF41 the emulated memory is deliberately
    // smaller than the size expected, which shows that the size does not come from the memory.
    struct Case {
        const char* keys;
        uint16_t id;
        uint32_t size;
        const char* name;
    } cases[] = {
        {"flash=spi:0xEF40 flash_size=0x20000", 0xEF40, 0x20000, "Winbond W25Q Family"},  // 2^capacity
        {"flash=spi:0xBF41 flash_size=0x20000", 0xBF41, 0x200000, "SST 25VF016B"},        // the row's size
        {"flash=spi:0x1F66 flash_size=0x40000", 0x1F66, 0x40000, "Atmel 25FS Family"},    // capacity x 128 KiB
        {"flash=spi:0x2020 flash_capacity=0x11", 0x20FD, 0x20000, "Numonyx M25P10"},
        {"flash=spi:0x2020 flash_capacity=0x13", 0x20FE, 0x80000, "Numonyx M25P"},
        {"flash=spi:0x2080 flash_capacity=0x15", 0x20FB, 0x200000, "Numonyx M25PE16"},
        {"flash=spi:0x2080 flash_capacity=0x14", 0x2080, 0x100000, "Numonyx M25PE Family"},
        {"flash=spi:0xBF49 flash_no_jedec=1", 0xBF49, 0x20000, "SST 25VF010"},                  // 0x90
        {"flash=spi:0xBF43 flash_no_jedec=1 flash_legacy=ab", 0xBF43, 0x40000, "SST 25VF020"},  // 0xAB
        {"flash=spi:0xBF44 flash_no_jedec=1 flash_legacy=15", 0xBF44, 0x80000, "SST 25VF040"},  // 0x15
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        // EXPECT rather than ASSERT, so that a failing row still reaches Close and the next row
        // starts on a newly opened adapter.
        EXPECT_EQ(_KopSerialIdentifyFlash(Handle), KOP_SUCCESS);
        const KOP_FLASH_INFORMATION& info = Handle->FlashInformation;
        EXPECT_EQ(info.FlashId, c.id);
        EXPECT_EQ(info.ChipId, c.id);
        EXPECT_EQ(info.SerialFlashSize, c.size);
        EXPECT_EQ(info.ChipSize, c.size);
        EXPECT_EQ(info.Identified, 1);
        EXPECT_STREQ(info.ChipName, c.name);
        EXPECT_TRUE(PinsReleased());
        Close();
    }
}

TEST_F(SpiFlashTest, IdentifyFlash_UnknownChip_AnswersFlashDoesNotExistWithTheGenericId) {
    // Two ways to end up unknown: the chip answers with an id that is not accepted, or it answers
    // neither the JEDEC command nor a legacy one.
    for (const char* keys : {"flash=spi:0xEF40 flash_id_fault=wrong flash_wrong_id=0x1234",
                             "flash=spi:0xEF40 flash_no_jedec=1 flash_legacy=none"}) {
        SCOPED_TRACE(keys);
        Open(keys);
        EXPECT_EQ(_KopSerialIdentifyFlash(Handle), KOP_FLASH_DOES_NOT_EXIST);
        EXPECT_EQ(Handle->FlashInformation.FlashId, KOP_FLASH_ID_GENERIC);
        EXPECT_EQ(Handle->FlashInformation.ChipId, KOP_FLASH_ID_GENERIC);
        EXPECT_EQ(Handle->FlashInformation.Identified, 0);
        EXPECT_TRUE(PinsReleased());
        Close();
    }
}

// The wrong id takes whole identification frames: the first is answered right, every later one wrong.
TEST_F(SpiFlashTest, IdentifyFlash_WrongIdFromTheSecondFrame_FirstIdentificationStillSucceeds) {
    Open("flash=spi:0xEF40 flash_id_fault=wrong@1 flash_wrong_id=0x1234");
    EXPECT_EQ(_KopSerialIdentifyFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashId, 0xEF40);
    // A repeated call has to ask the chip again. If it returned the result stored by the first
    // call, the wrong answer would not show.
    EXPECT_EQ(_KopSerialIdentifyFlash(Handle), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_TRUE(PinsReleased());
}

TEST_F(SpiFlashTest, IdentifyFlash_ChipThatMustBeUnprotected_IsUnprotectedThroughTheStatusRegisterSlot) {
    Open("flash=spi:0xBF41 flash_protected=1");
    // Makes sure the chip really starts protected; without this the check after identification
    // would prove nothing.
    ASSERT_NE(Spi().Status() & emu::EmuSpiFlash::kProtectBits, 0);
    uint64_t start = Now();
    ASSERT_EQ(_KopSerialIdentifyFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(Spi().Status() & emu::EmuSpiFlash::kProtectBits, 0);
    EXPECT_EQ(Spi().StatusWrites, 1u);
    // Write strategy 1: the 0x50 enable goes before the status write.
    auto it = std::find(Spi().Commands.begin(), Spi().Commands.end(), KOP_SPI_ENABLE_WRITE_STATUS);
    ASSERT_NE(it, Spi().Commands.end());
    // The enable covers just the command that follows it, so the next recorded opcode must be the
    // status write, with nothing between them.
    EXPECT_EQ(*(it + 1), KOP_SPI_WRITE_STATUS);
    EXPECT_GE(Now() - start, 10'000'000u);  // the 10 ms wait after the unprotect
}

TEST_F(SpiFlashTest, WriteStatusRegister_Protect_SendsWriteEnableThenTheProtectingValue) {
    OpenIdentified("flash=spi:0xEF40");
    // Drops the opcodes sent during identification, so that the comparison below sees this one
    // call and can demand the exact sequence.
    Spi().Commands.clear();
    EXPECT_EQ(_KopSerialFlashWriteStatusRegister(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Spi().Commands, (std::vector<uint8_t>{KOP_SPI_WRITE_ENABLE, KOP_SPI_WRITE_STATUS}));
    // The mask limits the comparison to the protect and lock bits, so the other status bits cannot
    // disturb it.
    EXPECT_EQ(Spi().Status() & (emu::EmuSpiFlash::kProtectBits | emu::EmuSpiFlash::kStatusLock), 0xBC);
    EXPECT_TRUE(PinsReleased());
}

// ---- reads ----

TEST_F(SpiFlashTest, SerialReads_AnswerTheChipBytesLittleEndian) {
    OpenIdentified("flash=spi:0xEF40");
    std::vector<uint8_t> data = Pattern(Spi().Memory.size(), 3);
    Spi().Memory = data;

    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    EXPECT_EQ(KopSerialReadFlash8(Handle, 0x1234, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, data[0x1234]);
    // 0x1FFFE is the last address with two bytes left in this 0x20000-byte chip, so the read must
    // reach the very end without going past it.
    EXPECT_EQ(KopSerialReadFlash16(Handle, 0x1FFFF - 1, &word), KOP_SUCCESS);
    EXPECT_EQ(word, data[0x1FFFE] | data[0x1FFFF] << 8);
    // An unaligned address. The pattern holds 0B 10 19 1E from 0x101 on, so the result is
    // 0x1E19100B. The cast on the top byte keeps the shift by 24 out of the sign bit of an int.
    EXPECT_EQ(KopSerialReadFlash32(Handle, 0x101, &dword), KOP_SUCCESS);
    EXPECT_EQ(dword, data[0x101] | data[0x102] << 8 | data[0x103] << 16 | static_cast<uint32_t>(data[0x104]) << 24);
    EXPECT_EQ(KopSerialReadFlash8(Handle, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSerialReadFlash8(nullptr, 0, &byte), KOP_ADAPTER_HANDLE_INVALID);

    std::vector<uint8_t> buffer(300);
    // Progress runs from 20 over the remaining 80 points: after 50 of 300 bytes it is 20 + 80 * 50
    // / 300 = 33, rounded down, and after 250 it is 86. The end of the read is not reported, so
    // 100 never appears in the list.
    EXPECT_EQ(_KopSerialReadFlashData(Handle, 300, buffer.data(), 0x1F0, RecordProgress, 20), KOP_SUCCESS);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + 0x1F0));
    // Every 50 bytes, from the starting percentage towards 100.
    EXPECT_EQ(g_progress, (std::vector<int>{33, 46, 60, 73, 86}));
    EXPECT_TRUE(PinsReleased());
}

TEST_F(SpiFlashTest, SerialWriteFlash8_AfterWriteEnable_ProgramsTheByte) {
    OpenIdentified("flash=spi:0xEF40");
    // The single-byte write neither prepares the chip for writing nor sends a write enable, so the
    // test does both around it through the handle and the separate enable call.
    Handle->FlashInformation.BeforeFlash(Handle);
    EXPECT_EQ(KopSerialWriteFlash8(Handle, 0x10, 0x5A), KOP_SUCCESS);  // no write enable: the chip ignores it
    _KopSerialFlashWriteEnable(Handle);
    EXPECT_EQ(KopSerialWriteFlash8(Handle, 0x11, 0xA5), KOP_SUCCESS);
    Handle->FlashInformation.AfterFlash(Handle);
    // Both writes answered KOP_SUCCESS, so that status does not prove the byte was programmed; the
    // chip's memory is what tells them apart.
    EXPECT_EQ(Spi().Memory[0x10], 0xFF);
    EXPECT_EQ(Spi().Memory[0x11], 0xA5);
}

// ---- erase ----

TEST_F(SpiFlashTest, EraseFlashImage_ChipEraseOpcode_ErasesAfterTwoWriteEnablesAndWaitsForReady) {
    OpenIdentified("flash=spi:0xEF40 flash_chip_erase_ms=1500");
    // A newly opened chip already reads 0xFF, so it is filled with zeros first; otherwise an erase
    // that did nothing would pass.
    Spi().Memory.Fill(0, Spi().Memory.size(), 0x00);
    Spi().Commands.clear();
    uint64_t start = Now();
    EXPECT_EQ(_KopSerialEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Erased(0, static_cast<uint32_t>(Spi().Memory.size())));
    ASSERT_GE(Spi().Commands.size(), 3u);
    // Just the first three opcodes are fixed. How many commands follow depends on how long the
    // chip stays busy.
    EXPECT_EQ(std::vector<uint8_t>(Spi().Commands.begin(), Spi().Commands.begin() + 3),
              (std::vector<uint8_t>{KOP_SPI_WRITE_ENABLE, KOP_SPI_WRITE_ENABLE, 0xC7}));
    EXPECT_GE(Now() - start, 1'500'000'000u);
    EXPECT_FALSE(Spi().Busy());
    EXPECT_TRUE(PinsReleased());
}

// The boundary is one small sector: 0x1000 bytes fit in it, while 0x1001 bytes lead to a single
// 0x10000 erase and not to two small ones. The byte at erased_to must keep its zero, which proves
// the erase stopped there.
TEST_F(SpiFlashTest, EraseFlashSectors_UsesSmallOrLargeSectorsByLength) {
    struct Case {
        uint32_t length;
        uint8_t opcode;
        uint32_t erased_to;
    } cases[] = {
        {0x1000, 0x20, 0x1000},
        {0x1001, 0xD8, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        OpenIdentified("flash=spi:0xEF40");
        Spi().Memory.Fill(0, Spi().Memory.size(), 0x00);
        Spi().Commands.clear();
        EXPECT_EQ(_KopEraseFlashSectors(Handle, c.length), KOP_SUCCESS);
        EXPECT_TRUE(Erased(0, c.erased_to));
        EXPECT_EQ(Spi().Memory[c.erased_to], 0x00);
        EXPECT_EQ(Spi().SectorErases, 1u);
        EXPECT_NE(std::find(Spi().Commands.begin(), Spi().Commands.end(), c.opcode), Spi().Commands.end());
        EXPECT_TRUE(PinsReleased());
        Close();
    }
}

TEST_F(SpiFlashTest, EraseFlashRegion_ErasesOnlyTheSectorsOfTheRegion) {
    OpenIdentified("flash=spi:0xEF40");
    Spi().Memory.Fill(0, Spi().Memory.size(), 0x00);
    EXPECT_EQ(_KopSerialEraseFlashRegion(Handle, 0x3000, 0x2000), KOP_SUCCESS);
    EXPECT_TRUE(Erased(0x3000, 0x5000));
    EXPECT_EQ(Spi().Memory[0x2FFF], 0x00);
    EXPECT_EQ(Spi().Memory[0x5000], 0x00);
    // 0x3000 + 0x2000 ends at 0x5000, so exactly two 0x1000 sectors are erased and the bytes on
    // either side stay zero.
    EXPECT_EQ(Spi().SectorErases, 2u);
    // An empty region and a null handle share the code of a real timeout, so callers cannot tell
    // these cases apart by the status.
    EXPECT_EQ(_KopSerialEraseFlashRegion(Handle, 0x3000, 0), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(_KopSerialEraseFlashRegion(nullptr, 0x3000, 0x1000), KOP_TIMEOUT_ERROR);
    EXPECT_TRUE(PinsReleased());
}

TEST_F(SpiFlashTest, EraseFlashRegion_RegionPast4GiBOrPastTheChip_RefusedAndNothingErased) {
    struct Case {
        // In the first row 0xFFFFF000 + 0x2000 becomes 0x1000 in 32 bits, which looks like a valid
        // end inside the chip. Comparing the end alone with the chip size would let it through, so
        // the overflow must be noticed as well.
        uint32_t start, length;
    } cases[] = {
        {0xFFFFF000, 0x2000},  // the end wraps past 4 GiB to 0x1000
        {0xFFFFF000, 0x1000},  // the end is 4 GiB, 0 in 32 bits
        {0x1F000, 0x2000},     // the chip (0x20000 bytes) ends inside the region
        {0x20000, 0x1000},     // the region starts at the chip's end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << " + " << c.length);
        OpenIdentified("flash=spi:0xEF40");
        Spi().Memory.Fill(0, Spi().Memory.size(), 0x00);
        EXPECT_EQ(_KopSerialEraseFlashRegion(Handle, c.start, c.length), KOP_TIMEOUT_ERROR);
        EXPECT_EQ(Spi().SectorErases, 0u);
        // Counting zeros over the whole chip also catches an erase at a wrapped address, which
        // checking the requested region would miss.
        EXPECT_EQ(std::count(Spi().Memory.begin(), Spi().Memory.end(), 0x00), 0x20000);  // sector 0 included
        EXPECT_TRUE(PinsReleased());
        Close();
    }
    // The chip's last sector itself is erased.
    OpenIdentified("flash=spi:0xEF40");
    Spi().Memory.Fill(0, Spi().Memory.size(), 0x00);
    // 0x1F000 + 0x1000 equals the chip size exactly, so an end equal to the size must be accepted.
    EXPECT_EQ(_KopSerialEraseFlashRegion(Handle, 0x1F000, 0x1000), KOP_SUCCESS);
    EXPECT_TRUE(Erased(0x1F000, 0x20000));
    EXPECT_EQ(Spi().Memory[0], 0x00);
}

TEST_F(SpiFlashTest, Erases_ChipStaysBusy_AnswerTimeoutAfterTheirPolls) {
    // The stuck fault still lets identification succeed; it shows once an erase waits for the chip
    // to become ready.
    OpenIdentified("flash=spi:0xEF40 flash_busy_fault=stuck");
    uint64_t start = Now();
    EXPECT_EQ(_KopSerialEraseFlashRegion(Handle, 0, 0x1000), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - start, 10'000'000'000u);  // 100 polls, 100 ms apart
    EXPECT_NE(Log().find("Timeout error on erase\n"), std::string::npos);
    EXPECT_TRUE(PinsReleased());

    // The clock is read again because the region erase has already used up its own ten seconds,
    // and the chip is still stuck when the image erase begins.
    start = Now();
    EXPECT_EQ(_KopSerialEraseFlashImage(Handle), KOP_TIMEOUT_ERROR);  // not 0 while still busy
    EXPECT_GE(Now() - start, 60'000'000'000u);                        // 600 polls, 100 ms apart
    EXPECT_TRUE(PinsReleased());
}

TEST_F(SpiFlashTest, EraseFlashImage_UnidentifiedChipWithoutChipEraseOpcode_DoesNotLoopIntoItself) {
    Open("flash=spi:0xEF40");  // not identified: no chip-erase opcode in the handle
    // Without an opcode the image erase must stop with an error. Handing over to another erase
    // that leads back here would never end.
    EXPECT_EQ(_KopSerialEraseFlashImage(Handle), KOP_FLASH_ID_UNKNOWN);
    EXPECT_EQ(Spi().ChipErases + Spi().SectorErases, 0u);
    EXPECT_TRUE(PinsReleased());
}

// ---- image writers ----

TEST_F(SpiFlashTest, WriteFlashImage_OverSpi_WritesTheImageBitExact) {
    // flash_window=0 leaves no window to write through, so the SPI writers do the work. 1000 bytes
    // from 0x1F0 first need a short piece of 16 bytes up to the page boundary at 0x200, and the
    // image ends at 0x5D8.
    struct Case {
        const char* keys;
        uint32_t length;
        uint32_t offset;
    } cases[] = {
        {"flash=spi:0xEF40 flash_window=0", 1000, 0x1F0},                   // page writer, starting inside a page
        {"flash=spi:0xEF40 flash_window=0", 256, 0x300},                    // page writer, one whole page
        {"flash=spi:0xBF41 flash_window=0 flash_protected=1", 301, 0x100},  // AAI writer, odd length
        {"flash=spi:0xBF41 flash_window=0", 600, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " length " + std::to_string(c.length));
        OpenIdentified(c.keys);
        std::vector<uint8_t> image = Pattern(c.length, c.offset);  // exactly the image: a read past it is caught
        // Emptied for each row, so that the final 100 of an earlier row cannot satisfy the check
        // below.
        g_progress.clear();
        EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), c.length, c.offset, RecordProgress), KOP_SUCCESS);
        EXPECT_TRUE(Holds(c.offset, image));
        // The bytes before and after the image must still be 0xFF, so a stray write outside the
        // image fails the test too.
        EXPECT_TRUE(Erased(0, c.offset));
        EXPECT_TRUE(Erased(c.offset + c.length, static_cast<uint32_t>(Spi().Memory.size())));
        // A page program that runs past its page end wraps to the start of the same page and
        // damages data there, so the writer must split at page boundaries.
        EXPECT_EQ(Spi().PageWraps, 0u);
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.back(), 100);
        EXPECT_TRUE(PinsReleased());
        Close();
    }
}

// Two different reasons for the same status: an identified chip whose strategy has no SPI writer,
// and a handle that was never identified. The image must not reach the chip in the second case.
TEST_F(SpiFlashTest, WriteFlashImage_NoSerialWriter_AnswersFlashIdUnknown) {
    std::vector<uint8_t> image = Pattern(16, 1);
    OpenIdentified("flash=spi:0xC840 flash_window=0");  // strategy 2
    EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), 16, 0, nullptr), KOP_FLASH_ID_UNKNOWN);
    Close();
    Open("flash=spi:0xEF40 flash_window=0");  // not identified
    EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), 16, 0, nullptr), KOP_FLASH_ID_UNKNOWN);
    EXPECT_TRUE(Erased(0, 16));
}

TEST_F(SpiFlashTest, PageWriter_ChipStaysBusy_AnswersFlashWriteFailedAndReleasesThePins) {
    OpenIdentified("flash=spi:0xEF40 flash_window=0 flash_busy_fault=stuck");
    std::vector<uint8_t> image = Pattern(512, 2);
    EXPECT_EQ(_KopAtmelSerialFlashWriteImage(Handle, image.data(), 512, 0, nullptr), KOP_FLASH_WRITE_FAILED);
    // The image covers two pages, and offset 0x0 in the log shows that the writer gives up on the
    // first.
    EXPECT_NE(Log().find("_KopAtmelSerialFlashWriteImage: Flash write failed for offset 0x0\n"), std::string::npos);
    EXPECT_TRUE(PinsReleased());
}

// 0x2400 bytes make slices of 4096, 4096 and 1024. Each slice takes ownership and gives it back,
// which gives the six events expected below.
TEST_F(SpiFlashTest, WindowWriter_LongImage_GivesOwnershipBackFor5MsEvery4096Bytes) {
    OpenIdentified("flash=spi:0xEF40 flash_window=0x3000");
    std::vector<uint8_t> image = Pattern(0x2400, 5);
    EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), 0x2400, 0, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(Holds(0, image));
    EXPECT_EQ(Device().WindowWrites, 0x2400u);
    EXPECT_EQ(Device().WindowWritesUnowned, 0u);
    // The image lies wholly inside the 0x3000-byte window, so no page may be programmed over SPI.
    EXPECT_EQ(Spi().PagePrograms, 0u);

    const auto& events = Record().OwnershipEvents;
    ASSERT_EQ(events.size(), 6u);  // taken at 0, given back and taken again at 4096 and 8192, given back
    for (size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].Taken, k % 2 == 0) << k;
        if (events[k].Taken) {
            EXPECT_TRUE(events[k].Write) << k;
        }
    }
    // Events 1 and 3 give ownership back and events 2 and 4 take it again, so these differences
    // are the pauses in which others can use the flash.
    EXPECT_GE(events[2].Nanoseconds - events[1].Nanoseconds, 5'000'000u);
    EXPECT_GE(events[4].Nanoseconds - events[3].Nanoseconds, 5'000'000u);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
}

TEST_F(SpiFlashTest, WindowWriter_ImagePastTheWindow_IsFinishedOverSpi) {
    OpenIdentified("flash=spi:0xEF40 flash_window=0x3000");
    std::vector<uint8_t> image = Pattern(0x300, 9);
    EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), 0x300, 0x2F00, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(Holds(0x2F00, image));
    // The image ends at 0x3200 but the window at 0x3000, so 0x100 bytes go through the window and
    // the other 0x200 over SPI as two full pages.
    EXPECT_EQ(Device().WindowWrites, 0x100u);
    EXPECT_EQ(Spi().PagePrograms, 2u);  // 0x3000 to 0x3200
    EXPECT_TRUE(PinsReleased());
}

TEST_F(SpiFlashTest, WindowWriter_ByteNeverReadsBack_FailsThenTheSpiWriterWritesTheImage) {
    OpenIdentified("flash=spi:0xEF40 flash_window=0x3000 flash_window_fault=lost");
    std::vector<uint8_t> image = Pattern(0x40, 4);
    // Called directly, this writer reports its own failure; falling back to SPI is left to
    // _KopSerialWriteFlashImage.
    EXPECT_EQ(_KopSerialFlashUsingBarsWriteImage(Handle, image.data(), 0x40, 0x10, nullptr), KOP_FLASH_WRITE_FAILED);
    EXPECT_NE(Log().find("_KopSerialFlashUsingBarsWriteImage: Flash write failed for offset 0x10\n"),
              std::string::npos);
    // The log names the image's first offset, so all 25 writes are attempts at that one byte
    // before the writer gives up.
    EXPECT_EQ(Device().WindowWrites, 25u);
    ASSERT_FALSE(Record().OwnershipEvents.empty());
    // Ownership must be handed back on the failure path as well, so the last event may not be a
    // take.
    EXPECT_FALSE(Record().OwnershipEvents.back().Taken);

    EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), 0x40, 0x10, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(Holds(0x10, image));
    // 0x40 bytes from 0x10 end at 0x50, inside one page, so a single page program replaces the
    // failed window write.
    EXPECT_EQ(Spi().PagePrograms, 1u);
}

TEST_F(SpiFlashTest, WindowWriter_OwnershipLostBetweenSlices_AnswersTheAcquireStatus) {
    OpenIdentified("flash=spi:0xEF40 flash_window=0x3000");
    // The first acquire succeeds and the second one fails, which falls between the slices: 0x1100
    // bytes are one slice of 0x1000 and a rest of 0x100 that is never written.
    Record().FailAcquireFrom = 2;
    std::vector<uint8_t> image = Pattern(0x1100, 6);
    EXPECT_EQ(_KopSerialFlashUsingBarsWriteImage(Handle, image.data(), 0x1100, 0, nullptr), KOP_FLASH_BUSY);
    EXPECT_NE(Log().find("Lost flash access!\n"), std::string::npos);
    EXPECT_EQ(Device().WindowWrites, 0x1000u);
    // The refused acquire leaves no take behind, so the last event is still the release after the
    // first slice.
    EXPECT_FALSE(Record().OwnershipEvents.back().Taken);
}

TEST_F(SpiFlashTest, WindowWriter_FamilyWithoutOwnership_WritesThroughTheFlashSlots) {
    OpenIdentified("flash=spi:0xEF40 flash_window=0x3000", /*ownership_slots=*/false);
    std::vector<uint8_t> image = Pattern(0x180, 8);
    EXPECT_EQ(_KopSerialWriteFlashImage(Handle, image.data(), 0x180, 0x200, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(Holds(0x200, image));
    // All 0x180 bytes went through the window and none over SPI, so missing ownership slots must
    // not push the image to the SPI writer.
    EXPECT_EQ(Device().WindowWrites, 0x180u);
    EXPECT_EQ(Spi().PagePrograms, 0u);
}

}  // namespace

}  // namespace kopflashspi_test
