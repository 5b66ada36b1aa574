// The Sarvo family's flash through host-interface commands against the emulated adapter: chunked
// writes with their progress, sector erases of a region, reads of single values and of the whole
// flash, and the firmware's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_flash_hif.h"
#include "devices/dravo/dravostate.h"
#include "kop.h"
#include "support/dravohifflash.h"
#include "support/loglines.h"

namespace dravo_hifflash_test {

namespace {

std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + i / 256);
    return data;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace

// Four commands of 1,024 bytes and one of 904; the progress counts the share still to write.
TEST_F(DravoHifFlashTest, WriteRegion_5000Bytes_FiveChunksAfterTheErase) {
    OpenSarvo();
    std::vector<uint8_t> data = Pattern(5000, 3);
    ASSERT_EQ(KopWriteFlashRegion(Handle, data.data(), 5000, 0x10000, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_WRITE), 5u);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_ERASE), 2u);  // 8 KB: one single sector, then another
    EXPECT_EQ(Progress(), (std::vector<uint8_t>{100, 79, 59, 38, 18}));
    EXPECT_EQ(FlashBytes(0x10000, 5000), data);
    EXPECT_EQ(FlashBytes(0x10000 + 5000, 4), std::vector<uint8_t>(4, 0xFF));
}

// Ten chunks taken and given back one by one let the firmware have the flash for 8 ms.
TEST_F(DravoHifFlashTest, WriteData_BacksOffAfterTenBracketedChunks) {
    OpenSarvo();
    std::vector<uint8_t> data = Pattern(10 * 1024, 1);
    const uint64_t before = Now();
    ASSERT_EQ(_KopDravoHostIfWriteFlashData(Handle, 0x20000, 10 * 1024, data.data(), nullptr), KOP_SUCCESS);
    EXPECT_GE(Now() - before, 8'000'000u);
    EXPECT_EQ(FlashBytes(0x20000, 10 * 1024), data);
}

TEST_F(DravoHifFlashTest, EraseRegion_SectorsFromTheBoundaryBelowTheOffset) {
    const struct {
        const char* Name;
        uint32_t Offset, Length;
        uint32_t Status, Commands;
        uint32_t ErasedFrom, ErasedTo;  // the region the commands covered
    } cases[] = {
        {"20 KB a few bytes past a boundary: 3, 1, 1 sectors", 0x1010, 20 * 1024, KOP_SUCCESS, 3, 0x1000, 0x6000},
        {"one byte", 0x3FFF, 1, KOP_SUCCESS, 1, 0x3000, 0x4000},
        {"24 KB: three sectors only while more than 12 KB are left", 0x8000, 24 * 1024, KOP_SUCCESS, 4, 0x8000, 0xE000},
        {"ends with the flash", 0x1FF010, 0x1000, KOP_SUCCESS, 1, 0x1FF000, 0x200000},
        {"rounded end past the flash", 0x1FF010, 0x1001, KOP_INVALID_PARAMETER, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenSarvo();
        Adapter().Flash.Fill(0, 0x10000, 0x5A);
        Adapter().Flash.Fill(0x1FF000, 0x1000, 0x5A);
        EXPECT_EQ(KopEraseFlashRegion(Handle, c.Offset, c.Length), c.Status);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_ERASE), c.Commands);
        for (uint32_t at : {0x0FFFu, 0x1000u, 0x5FFFu, 0x6000u, 0x7FFFu, 0xE000u, 0x1FF000u}) {
            const bool erased = at >= c.ErasedFrom && at < c.ErasedTo;
            EXPECT_EQ(FlashBytes(at, 1)[0], erased ? 0xFF : 0x5A) << std::hex << at;
        }
        CloseModule();
    }
}

TEST_F(DravoHifFlashTest, SingleReads_FourBytesFromTheOffset) {
    OpenSarvo();
    Adapter().Flash.WriteRange(0x101, std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55});
    uint32_t value32 = 0;
    uint16_t value16 = 0;
    uint8_t value8 = 0;
    EXPECT_EQ(KopReadFlash32(Handle, 0x101, &value32), KOP_SUCCESS);
    EXPECT_EQ(value32, 0x44332211u);
    EXPECT_EQ(KopReadFlash16(Handle, 0x102, &value16), KOP_SUCCESS);
    EXPECT_EQ(value16, 0x3322);
    EXPECT_EQ(KopReadFlash8(Handle, 0x105, &value8), KOP_SUCCESS);
    EXPECT_EQ(value8, 0x55);
    // Four bytes are read, so the last two bytes of the flash cannot be read as a word.
    const uint32_t size = static_cast<uint32_t>(Adapter().Flash.size());
    EXPECT_EQ(_KopDravoHostIfReadFlash16(Handle, size - 2, &value16), KOP_INVALID_PARAMETER);
}

// A single byte or word goes out padded to whole dwords and programs only its own bytes.
TEST_F(DravoHifFlashTest, SingleWrites_ProgramOnlyTheirBytes) {
    OpenSarvo();
    // Past the two 16 KB banks of the NVM, where the flash is erased.
    EXPECT_EQ(KopWriteFlash8(Handle, 0x8201, 0xA5), KOP_SUCCESS);
    EXPECT_EQ(KopWriteFlash16(Handle, 0x8203, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(KopWriteFlash32(Handle, 0x8208, 0xDEADBEEF), KOP_SUCCESS);
    EXPECT_EQ(FlashBytes(0x8200, 12),
              (std::vector<uint8_t>{0xFF, 0xA5, 0xFF, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE}));
}

TEST_F(DravoHifFlashTest, FirmwareFailures_EndTheRequest) {
    const struct {
        const char* Keys;
        bool Write;
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {"fault_0x30=2", false, KOP_FLASH_READ_FAILED, "Failed to read offset 0x1000, breaking!"},
        {"fault_0x30=2@1", false, KOP_FLASH_READ_FAILED, "Failed to read offset 0x1000, breaking!"},
        {"fault_0x32=2@1", true, KOP_FLASH_WRITE_FAILED, "Failed to write sector 0x1400, breaking!"},
        {"fault_0x32=noanswer", true, KOP_FLASH_WRITE_FAILED, "Failed to write sector 0x1000, breaking!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenSarvo(c.Keys);
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        std::vector<uint8_t> data(3000, 0);
        const uint32_t status = c.Write ? _KopDravoHostIfWriteFlashData(Handle, 0x1000, 3000, data.data(), nullptr)
                                        : _KopDravoHostIfReadFlashData(Handle, 0x1000, 3000, data.data(), nullptr, 100);
        EXPECT_EQ(status, c.Status);
        EXPECT_TRUE(HasLine(log.Lines(Host->host()), c.Line));
        // The flash ownership of each chunk was given back.
        EXPECT_EQ(Adapter().SwFwSync & 0x1, 0u);
        CloseModule();
    }
}

TEST_F(DravoHifFlashTest, ReadData_RefusesBadArguments) {
    OpenSarvo();
    const uint32_t size = static_cast<uint32_t>(Adapter().Flash.size());
    std::vector<uint8_t> data(8);
    EXPECT_EQ(_KopDravoHostIfReadFlashData(Handle, 0, 6, data.data(), nullptr, 100), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoHostIfReadFlashData(Handle, 0, 8, data.data(), nullptr, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoHostIfReadFlashData(Handle, 0, 8, data.data(), nullptr, 101), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoHostIfReadFlashData(Handle, size - 4, 8, data.data(), nullptr, 100), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopDravoHostIfWriteFlashData(Handle, size - 4, 8, data.data(), nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteFlashRegion(Handle, data.data(), 8, size - 4, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_READ) + Commands(KOP_DRAVO_HIF_FLASH_WRITE), 0u);
}

// A caller that holds the ownership keeps it: no chunk gives the EEPROM semaphore back.
TEST_F(DravoHifFlashTest, ReadData_UnderTheCallersOwnership) {
    OpenSarvo();
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_SUCCESS);
    std::vector<uint8_t> data(4096);
    EXPECT_EQ(_KopDravoHostIfReadFlashData(Handle, 0, 4096, data.data(), nullptr, 100), KOP_SUCCESS);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_READ), 4u);
    EXPECT_EQ(Adapter().SwFwSync & 0x1, 0x1u);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
}

TEST_F(DravoHifFlashTest, ReadFlashImage_AllThroughTheFirmwareWhenItServesTheWholeFlash) {
    OpenSarvo("flash_size=0x10000");
    const std::vector<uint8_t> image = Pattern(0x10000, 9);
    Adapter().Flash.WriteRange(0, image);
    std::vector<uint8_t> buffer(0x10000);
    uint32_t length = 0x8000;
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 0x10000u);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_READ), 0u);
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &length, RecordProgress), KOP_SUCCESS);
    EXPECT_EQ(buffer, image);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_READ), 64u);
    ASSERT_EQ(Progress().size(), 64u);
    EXPECT_EQ(Progress()[1], 1);
    EXPECT_EQ(Progress()[63], 98);
}

// The firmware serves the first 64 KB that 0x11048 announces; the rest comes over FLA's pins.
TEST_F(DravoHifFlashTest, ReadFlashImage_RestOverTheSerialPins) {
    OpenSarvo("flash_size=0x20000 flash_bar_size=0x10000");
    const std::vector<uint8_t> image = Pattern(0x20000, 5);
    Adapter().Flash.WriteRange(0, image);
    std::vector<uint8_t> buffer(0x20000);
    uint32_t length = 0x20000;
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_READ), 64u);
    EXPECT_EQ(buffer, image);
}

// The read through the host interface alone needs a buffer of the whole flash.
TEST_F(DravoHifFlashTest, HostIfReadFlashImage_NeedsTheFlashSize) {
    OpenSarvo("flash_size=0x10000");
    uint32_t length = 100;
    EXPECT_EQ(_KopDravoHostIfReadFlashImage(Handle, nullptr, &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 0x10000u);
    std::vector<uint8_t> buffer(length);
    EXPECT_EQ(_KopDravoHostIfReadFlashImage(Handle, buffer.data(), &length, nullptr), KOP_SUCCESS);
    EXPECT_EQ(buffer, FlashBytes(0, 0x10000));
}

}  // namespace dravo_hifflash_test
