// The switch chip's SPI flash through adapter module 6 and the chip's SPI engine: identification of
// SPI and DataFlash parts, ownership, a stuck engine, reads, erases, both programming methods and
// the failures of a chip that stays busy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_flash.h"
#include "devices/sorn/sornspi.h"
#include "support/sornmodule.h"

namespace sornflash_test {

constexpr uint32_t kFlashOpen = 0x40000000;

class SornFlashTest : public SornModuleTest {
protected:
    // Opens the PF with flash access; the keys describe the chip.
    void OpenFlash(const std::string& keys = "") { ASSERT_EQ(OpenPf(keys, kFlashOpen), KOP_SUCCESS); }
    emu::EmuSornSpi& Spi() { return *Model().Chip().Spi; }
    emu::EmuSpiFlash& Chip() { return *Spi().Flash; }
    uint64_t NowMs() { return Host->host().NowNanoseconds() / 1000000; }
    static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
        return bytes;
    }
};

// The JEDEC answer names the chip, its size and page size; a DataFlash part's status gives its page
// size, and identification never sends the page-size command.
TEST_F(SornFlashTest, Identification_IdSizeAndPageSize) {
    struct Case {
        const char* Keys;
        uint16_t Id;
        uint32_t Size, Page;
    } cases[] = {
        {"", 0xEF40, 0x100000, 256},
        {"flash=dataflash:0x1F27", 0x1F27, 0x400000, 512},
        {"flash=dataflash:0x1F27 flash_pages=528", 0x1F27, 0x400000, 528},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenFlash(c.Keys);
        EXPECT_EQ(Handle->FlashInformation.FlashId, c.Id);
        EXPECT_EQ(Handle->FlashInformation.FlashSize, c.Size);
        EXPECT_EQ(State()->FlashPageSize, c.Page);
        EXPECT_EQ(State()->GenericFlashSize, 0x100000u);
        uint16_t id = 0;
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_SUCCESS);
        EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(id, c.Id);
        EXPECT_EQ(size, c.Size);
        EXPECT_EQ(Chip().PageSizeCommands, 0u);
        EXPECT_FALSE(Spi().Owned);  // ownership given back
        Close();
    }
}

// A 16 MiB winbond part answers EF 40 18: 1 << 0x18 bytes.
TEST_F(SornFlashTest, Identification_JedecEf4018GivesSixteenMebibytes) {
    OpenFlash("flash_size=0x1000000 flash_capacity=0x18");
    EXPECT_EQ(Handle->FlashInformation.FlashId, 0xEF40);
    EXPECT_EQ(Handle->FlashInformation.FlashSize, 1u << 0x18);
    EXPECT_EQ(State()->FlashPageSize, 256u);
}

// A capacity byte whose size does not fit the engine's window names no flash.
TEST_F(SornFlashTest, Identification_SizeBeyondTheWindowIsNoFlash) {
    OpenFlash("flash_capacity=0x1F");
    EXPECT_EQ(Handle->FlashInformation.Identified, 0);
    uint16_t id = 0;
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_FLASH_DOES_NOT_EXIST);
}

// Without the global window nothing is identified and the flash slots refuse.
TEST_F(SornFlashTest, WithoutGlobalWindow_DescriptionStaysEmpty) {
    ASSERT_EQ(OpenPf("global_window=0", kFlashOpen), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashId, 0);
    uint16_t id = 0xAAAA;
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(_KopSornGetFlashInformation(Handle), KOP_RESOURCE_UNAVAILABLE);
    uint8_t byte = 0;
    EXPECT_EQ(KopReadFlash8(Handle, 0, &byte), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(Model().GlobalRefused, 0u);
}

// An open without the flash flag identifies nothing; the first information slot does.
TEST_F(SornFlashTest, InformationSlotIdentifiesWhenNeeded) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.FlashId, 0);
    KOP_FLASH_INFORMATION info{};
    EXPECT_EQ(KopGetFlashInfoStructure(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(info.FlashId, 0xEF40);
    EXPECT_EQ(info.FlashSize, 0x100000u);
    EXPECT_EQ(info.ReadOpcode, 0x03);
}

// Ownership held elsewhere: ten reads 800 ms apart, then a timeout; taken ownership saves 0x442 and
// 0x443, sets them to all ones and restores them on release.
TEST_F(SornFlashTest, Ownership_HeldElsewhereTimesOut_OwnSavesAndRestores) {
    ASSERT_EQ(OpenPf("flash_owner_ms=60000"), KOP_SUCCESS);
    const uint64_t start = NowMs();
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_TIMEOUT_ERROR);
    EXPECT_GE(NowMs() - start, 8000u);
    EXPECT_LT(NowMs() - start, 9000u);
    Close();

    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    Model().Chip().Global.Poke(0x442 * 4, 0x1234);
    Model().Chip().Global.Poke(0x443 * 4, 0x5678);
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_TRUE(Spi().Owned);
    EXPECT_EQ(Model().Chip().Global.Peek(0x442 * 4), 0xFFFFFFFFu);
    EXPECT_EQ(Model().Chip().Global.Peek(0x443 * 4), 0xFFFFFFFFu);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_FALSE(Spi().Owned);
    EXPECT_EQ(Model().Chip().Global.Peek(0x442 * 4), 0x1234u);
    EXPECT_EQ(Model().Chip().Global.Peek(0x443 * 4), 0x5678u);
}

// An engine whose busy bit never clears: the identification times out and gives ownership back.
TEST_F(SornFlashTest, StuckEngine_Timeout) {
    ASSERT_EQ(OpenPf("spi_stuck=busy"), KOP_SUCCESS);
    EXPECT_EQ(_KopSornGetFlashInformation(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Handle->FlashInformation.Identified, 0);
    EXPECT_FALSE(Spi().Owned);
}

// Single reads are little-endian; with 528-byte pages the chip is sent page x 1024 + offset.
TEST_F(SornFlashTest, SingleReads_LittleEndian_DataFlashAddressConverted) {
    OpenFlash();
    Chip().Memory.WriteRange(0x100, std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44});
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    EXPECT_EQ(KopReadFlash8(Handle, 0x101, &b), KOP_SUCCESS);
    EXPECT_EQ(KopReadFlash16(Handle, 0x100, &w), KOP_SUCCESS);
    EXPECT_EQ(KopReadFlash32(Handle, 0x100, &d), KOP_SUCCESS);
    EXPECT_EQ(b, 0x22);
    EXPECT_EQ(w, 0x2211);
    EXPECT_EQ(d, 0x44332211u);
    EXPECT_EQ(KopReadFlash32(Handle, 0xFFFFE, &d), KOP_INVALID_PARAMETER);  // past the flash
    Close();

    OpenFlash("flash=dataflash:0x1F27 flash_pages=528");
    Chip().Memory.WriteRange(600, std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4});  // page 1, byte 72
    EXPECT_EQ(KopReadFlash32(Handle, 600, &d), KOP_SUCCESS);
    EXPECT_EQ(d, 0xD4C3B2A1u);
    EXPECT_EQ(Spi().Header & 0xFFFFFF, 1024u + 72);
}

// Stream and whole-image reads; a buffer too small gets the size it needs.
TEST_F(SornFlashTest, StreamAndImageReads) {
    OpenFlash("flash_size=0x10000 flash_capacity=0x10");
    const std::vector<uint8_t> image = Pattern(0x10000, 3);
    Chip().Memory.WriteRange(0, image);
    std::vector<uint8_t> buffer(0x10000);
    uint32_t size = 0x8000;
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_EQ(KopReadFlashImage(Handle, buffer.data(), &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(buffer, image);

    std::vector<uint8_t> part(7);
    size = 7;
    EXPECT_EQ(_KopSornReadFlashData(Handle, 0x1233, part.data(), &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(part, std::vector<uint8_t>(image.begin() + 0x1233, image.begin() + 0x123A));
    size = 8;
    EXPECT_EQ(_KopSornReadFlashData(Handle, 0xFFFC, part.data(), &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x10000u);
}

// A region erase covers every sector its bytes touch; one past the flash is refused.
TEST_F(SornFlashTest, RegionErase_SectorsTouched) {
    OpenFlash();
    Chip().Memory.Fill(0, 0x4000, 0x00);
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0x1FFF, 1), KOP_SUCCESS);
    EXPECT_EQ(Chip().Memory[0x0FFF], 0x00);
    EXPECT_EQ(Chip().Memory[0x1000], 0xFF);
    EXPECT_EQ(Chip().Memory[0x1FFF], 0xFF);
    EXPECT_EQ(Chip().Memory[0x2000], 0x00);
    // Starting inside a sector, the last sector the region reaches is erased too.
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0x2800, 0x1000), KOP_SUCCESS);
    EXPECT_EQ(Chip().Memory[0x2000], 0xFF);
    EXPECT_EQ(Chip().Memory[0x37FF], 0xFF);
    EXPECT_EQ(Chip().SectorErases, 3u);
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0xFF000, 0x1001), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0x1000, 0xFFFFF000), KOP_INVALID_PARAMETER);  // no 32-bit wrap
    EXPECT_EQ(Chip().SectorErases, 3u);
}

// Chip erase on an SPI part, block erase on a DataFlash part.
TEST_F(SornFlashTest, WholeErase_ChipAndDataFlashBlocks) {
    OpenFlash();
    Chip().Memory.Fill(0x5000, 16, 0x00);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Chip().ChipErases, 1u);
    EXPECT_EQ(Chip().Memory[0x5000], 0xFF);
    Close();

    OpenFlash("flash=dataflash:0x1F27");
    Chip().Memory.Fill(0x3FF000, 16, 0x00);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Chip().SectorErases, 0x400000u / 4096);
    EXPECT_EQ(Chip().Memory[0x3FF000], 0xFF);
}

// Programming round-trips an image bit for bit with both methods, at an offset inside a page and
// across page boundaries.
TEST_F(SornFlashTest, Programming_RoundTripOnBothChipModes) {
    struct Case {
        const char* Keys;
        uint32_t Offset, Size;
    } cases[] = {
        {"", 0x1003, 700},
        {"", 0, 0x1000},
        {"flash=dataflash:0x1F27", 0x1000, 1500},
        {"flash=dataflash:0x1F27", 0x2105, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " offset " + std::to_string(c.Offset));
        OpenFlash(c.Keys);
        Chip().Memory.Fill(0, 0x4000, 0x5A);
        std::vector<uint8_t> image = Pattern(c.Size, 9);
        EXPECT_EQ(KopWriteFlashRegion(Handle, image.data(), c.Size, c.Offset, nullptr), KOP_SUCCESS);
        EXPECT_EQ(Chip().Memory.ReadRange(c.Offset, c.Size), image);
        const uint32_t after = c.Offset + c.Size;
        EXPECT_EQ(Chip().Memory[after], after % 0x1000 != 0 ? 0xFF : 0x5A);  // erased with its sector, or not touched
        EXPECT_EQ(Chip().PageWraps, 0u);
        EXPECT_FALSE(Spi().Owned);
        Close();
    }
}

// A 10-byte image on a DataFlash part is one page, padded with 0xFF.
TEST_F(SornFlashTest, PageByPage_TenBytesAreOnePaddedPage) {
    OpenFlash("flash=dataflash:0x1F27");
    std::vector<uint8_t> image = Pattern(10, 1);
    EXPECT_EQ(_KopSornWriteFlashAtmel(Handle, image.data(), 10, 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Chip().PagePrograms, 1u);
    EXPECT_EQ(Chip().Memory.ReadRange(0, 10), image);
    EXPECT_EQ(Chip().Memory.ReadRange(10, 502), std::vector<uint8_t>(502, 0xFF));
    EXPECT_EQ(_KopSornWriteFlashAtmel(Handle, image.data(), 10, 0x3FFFF8, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(_KopSornWriteWholeFlash(Handle, nullptr, 10, 0, nullptr), KOP_FLASH_IMAGE_BAD);
}

// A single write lands little-endian; its control words keep bits 0-9 of the engine's control as
// found (the firmware's settings of the engine).
TEST_F(SornFlashTest, SingleWrite_LittleEndian) {
    OpenFlash("nvm=blank");
    Spi().Control = 0x2A5;
    EXPECT_EQ(KopWriteFlash32(Handle, 0x40, 0xA1B2C3D4), KOP_SUCCESS);
    EXPECT_EQ(Spi().Control & 0x7FF, 0x2A5u);
    EXPECT_EQ(KopWriteFlash16(Handle, 0x48, 0x5566), KOP_SUCCESS);
    EXPECT_EQ(Chip().Memory.ReadRange(0x40, 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(Chip().Memory.ReadRange(0x48, 2), (std::vector<uint8_t>{0x66, 0x55}));
}

// Pages of 528 bytes: erases and programming are refused before anything reaches the chip.
TEST_F(SornFlashTest, DataFlash528_ErasesAndProgrammingRefused) {
    OpenFlash("flash=dataflash:0x1F27 flash_pages=528");
    std::vector<uint8_t> image(16, 0);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(KopEraseFlashRegion(Handle, 0, 0x1000), KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(KopWriteFlash8(Handle, 0, 0), KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(KopWriteFlashRegionEx(Handle, image.data(), 16, 0, KOP_FLASH_REGION_NO_ERASE, nullptr),
              KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(Chip().SectorErases + Chip().PagePrograms, 0u);
}

// A chip that stays busy: each operation answers its own status after the full wait (100,000 polls
// of 10 ms, the costliest road of the family), and gives ownership back.
class SornFlashBusyTest : public SornFlashTest {
protected:
    void Expect(const char* fault, uint32_t (*operation)(KOP_ADAPTER_HANDLE), uint32_t status) {
        OpenFlash(std::string(fault) + " spi_busy_reads=0");
        const uint64_t start = NowMs();
        EXPECT_EQ(operation(Handle), status);
        EXPECT_GE(NowMs() - start, 1000000u);
        EXPECT_EQ(Chip().FailedWrites, 1u);
        EXPECT_FALSE(Spi().Owned);
    }
};

TEST_F(SornFlashBusyTest, RegionProgramming) {
    Expect("flash_program_fault=stuck", [](KOP_ADAPTER_HANDLE h) {
        uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        return KopWriteFlashRegionEx(h, image, 8, 0, KOP_FLASH_REGION_NO_ERASE, nullptr);
    }, KOP_FLASH_BUSY);
}

TEST_F(SornFlashBusyTest, SingleWrite) {
    Expect("flash_program_fault=stuck", [](KOP_ADAPTER_HANDLE h) { return KopWriteFlash8(h, 0, 0x12); },
           KOP_TIMEOUT_ERROR);
}

TEST_F(SornFlashBusyTest, ChipErase) {
    Expect("flash_erase_fault=stuck", [](KOP_ADAPTER_HANDLE h) { return KopEraseFlashImage(h); },
           KOP_FLASH_WRITE_FAILED);
}

}  // namespace sornflash_test
