// The newest 10G generation (Ruvik) on a blank NVM, opened through adapter module 3 on the emulated
// adapter: blank and global blank flash recognised at open, ownership and the tools-path claim that
// take nothing, and the flash reached through the flash controller's registers (transfers, sector
// erase, whole-image write and the shadow RAM's checksum).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_nvm.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_nvm.h"
#include "../adapters/module3/dravo_ruvik_spi.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/emuspictl.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "koptoolsclaim.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_spi_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint16_t kOpRequestResource = 0x0008;

class RuvikSpiTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(const std::string& keys) {
        return OpenModule({.Device = kRuvikDevice, .Keys = keys, .InitFlags = kFlags});
    }
    void OpenBlank(const std::string& keys = "nvm_blank=1") { ASSERT_EQ(OpenRuvik(keys), KOP_SUCCESS); }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    emu::EmuSpiController& Spi() { return Ruvik().Spi(); }
    emu::EmuFlashBytes& Flash() { return Ruvik().Adapter().Flash; }
    // Every transfer from now on ends as `shape`.
    void FailTransfers(emu::EmuSpiController::FaultShape shape) {
        Spi().Fault = shape;
        Spi().FaultForever = true;
        Spi().FaultSkip = 0;
    }
};

TEST_F(RuvikSpiTest, Open_RecognisesBlankAndGlobalBlankFlash) {
    const struct {
        const char* Keys;
        bool Blank, Global;
        uint32_t Mode;
    } cases[] = {{"", false, false, KOP_RUVIK_FLASH_MODE_NORMAL},
                 {"nvm_blank=1", true, false, KOP_RUVIK_FLASH_MODE_BLANK},
                 {"blank=1", true, false, KOP_RUVIK_FLASH_MODE_BLANK},
                 {"nvm_blank=1 spi_fault=error", true, true, KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK},
                 {"spi_fault=error", false, false, KOP_RUVIK_FLASH_MODE_NORMAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(State()->blank_flash_mode, c.Blank);
        EXPECT_EQ(State()->global_blank_flash_mode, c.Global);
        EXPECT_EQ(KopGetFlashProgrammingMode(Handle), c.Mode);
        const bool spi = c.Mode == KOP_RUVIK_FLASH_MODE_BLANK;
        EXPECT_EQ(Handle->Functions.ReadFlash8, spi ? &_KopRuvikSpiReadFlash8 : &_KopRuvikReadFlash8);
        EXPECT_EQ(Handle->Functions.ReadFlash32, spi ? &_KopRuvikSpiReadFlash32 : &_KopRuvikReadFlash32);
        EXPECT_EQ(Handle->Functions.UpdateEepromChecksum == &_KopRuvikSpiUpdateChecksum, spi);
        EXPECT_EQ(Handle->Functions.WriteSharedFlashImageEx == &_KopRuvikSpiWriteFlashImageEx, spi);
        EXPECT_EQ(Handle->Functions.GetFlashSize == &_KopRuvikSpiGetFlashSize, spi);
        // The flash measured through the controller is the whole chip.
        if (spi) {
            EXPECT_EQ(Handle->FlashInformation.FlashSize, Flash().size());
        }
        CloseModule();
    }
}

TEST_F(RuvikSpiTest, BlankFlash_OwnershipAndClaimTakeNothing) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    const uint32_t resources = Ruvik().Adapter().CommandCounts[kOpRequestResource];
    const int32_t nesting = State()->tools_aci_nesting;
    const uint32_t claim_word = Model().Peek(KOP_TOOLS_Q_CLAIM_WORD);
    const uint32_t claim_time = Model().Peek(KOP_TOOLS_Q_CLAIM_TIME);
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_FALSE(State()->flash_ownership_taken);
    EXPECT_EQ(_KopDravoAcquireToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(KOP_TOOLS_Q_CLAIM_WORD), claim_word);
    EXPECT_EQ(Model().Peek(KOP_TOOLS_Q_CLAIM_TIME), claim_time);
    EXPECT_EQ(_KopDravoReleaseToolsAci(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Ruvik().Adapter().CommandCounts[kOpRequestResource], resources);
    // A bracket leaves the count of claim levels as it found it, so the release has nothing to undo.
    EXPECT_EQ(State()->tools_aci_nesting, nesting);
}

TEST_F(RuvikSpiTest, Read_StaysInsideOne64ByteBlock) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    for (uint32_t i = 0; i < 64; ++i) Flash().Write(0x40 + i, static_cast<uint8_t>(i + 1));
    const size_t starts = Spi().Starts.size();
    std::vector<uint8_t> buffer(64, 0);
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0x20, buffer.data(), 64), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0x40, buffer.data(), 68), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0x40, buffer.data(), 6), KOP_INVALID_PARAMETER);
    uint16_t word = 0;
    EXPECT_EQ(KopReadFlash16(Handle, 0x41, &word), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().Starts.size(), starts);  // refused before the controller
    ASSERT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0x40, buffer.data(), 64), KOP_SUCCESS);
    EXPECT_EQ(buffer, Flash().ReadRange(0x40, 64));
    uint8_t byte = 0;
    ASSERT_EQ(KopReadFlash8(Handle, 0x47, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 8);
    ASSERT_EQ(KopReadFlash16(Handle, 0x46, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x0807);
}

TEST_F(RuvikSpiTest, Read_FailingStatusTriedFourTimes_BusyControllerGivesUp) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    std::vector<uint8_t> buffer(4, 0);
    FailTransfers(emu::EmuSpiController::FaultShape::Mismatch);
    size_t starts = Spi().Starts.size();
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0, buffer.data(), 4), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(Spi().Starts.size() - starts, 4u);
    FailTransfers(emu::EmuSpiController::FaultShape::Busy);
    starts = Spi().Starts.size();
    const uint64_t before = Now();
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0, buffer.data(), 4), KOP_FLASH_READ_FAILED);  // busy once started
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0, buffer.data(), 4), KOP_RESOURCE_UNAVAILABLE);  // busy before
    EXPECT_EQ(Spi().Starts.size() - starts, 1u);
    EXPECT_GE(Now() - before, uint64_t{1'000'000'000});  // two waits of 500 ms, virtual
}

TEST_F(RuvikSpiTest, Write_SizeMismatchEndsAtOnce_SpiErrorTriedFourTimes) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    const uint32_t data = 0x12345678;
    const struct {
        const char* Name;
        emu::EmuSpiController::FaultShape Shape;
        size_t Starts;
    } cases[] = {{"status bit 30", emu::EmuSpiController::FaultShape::Mismatch, 1},
                 {"status bit 31", emu::EmuSpiController::FaultShape::Error, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FailTransfers(c.Shape);
        const size_t starts = Spi().Starts.size();
        EXPECT_EQ(_KopRuvikSpiWriteFlash32(Handle, 0x100, &data), KOP_FLASH_WRITE_FAILED);
        EXPECT_EQ(Spi().Starts.size() - starts, c.Starts);
    }
    FailTransfers(emu::EmuSpiController::FaultShape::None);
    Flash().Fill(0x100, 4, 0xFF);
    ASSERT_EQ(_KopRuvikSpiWriteFlash32(Handle, 0x100, &data), KOP_SUCCESS);
    EXPECT_EQ(Flash().ReadRange(0x100, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(_KopRuvikSpiWriteFlash32(Handle, 0x100, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(RuvikSpiTest, EraseSector_InsideTheFlashOnly) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    const uint32_t sectors = static_cast<uint32_t>(Flash().size() / KOP_RUVIK_SPI_SECTOR);
    Flash().Fill((sectors - 1) * KOP_RUVIK_SPI_SECTOR, 16, 0x00);
    const uint32_t erases = Spi().Erases;
    EXPECT_EQ(_KopRuvikSpiEraseFlashSector(Handle, sectors), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().Erases, erases);
    ASSERT_EQ(_KopRuvikSpiEraseFlashSector(Handle, sectors - 1), KOP_SUCCESS);
    EXPECT_EQ(Flash().ReadRange((sectors - 1) * KOP_RUVIK_SPI_SECTOR, 16), std::vector<uint8_t>(16, 0xFF));
    FailTransfers(emu::EmuSpiController::FaultShape::Error);
    EXPECT_EQ(_KopRuvikSpiEraseFlashSector(Handle, 0), KOP_FLASH_COULD_NOT_ERASED);
    EXPECT_EQ(Spi().Erases - erases, 5u);
}

TEST_F(RuvikSpiTest, Checksum_KeptRightInTheValidBank) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    uint32_t bank = 0;
    ASSERT_EQ(_KopRuvikSpiGetShadowRamValidBankOffset(Handle, &bank), KOP_SUCCESS);
    const uint32_t at = bank + 2 * 0x3F;
    const auto stored = static_cast<uint16_t>(Flash()[at] | Flash()[at + 1] << 8);
    uint16_t checksum = 0;
    ASSERT_EQ(_KopRuvikSpiCalculateChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, stored);  // the image's words, checksum included, sum to 0xBABA
    // A word changed behind the checksum: the update rewrites only the checksum word.
    const uint32_t word = bank + 2 * 0x30;
    Flash().Write(word, static_cast<uint8_t>(Flash()[word] ^ 0x01));
    const uint32_t sector = at / KOP_RUVIK_SPI_SECTOR * KOP_RUVIK_SPI_SECTOR;
    std::vector<uint8_t> expected = Flash().ReadRange(sector, KOP_RUVIK_SPI_SECTOR);
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    ASSERT_EQ(_KopRuvikSpiCalculateChecksum(Handle, &checksum), KOP_SUCCESS);
    expected[at - sector] = static_cast<uint8_t>(checksum);
    expected[at - sector + 1] = static_cast<uint8_t>(checksum >> 8);
    EXPECT_EQ(Flash().ReadRange(sector, KOP_RUVIK_SPI_SECTOR), expected);
    EXPECT_NE(checksum, stored);
}

TEST_F(RuvikSpiTest, Checksum_AreaPointersPastTheShadowRamRefused) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    uint32_t bank = 0;
    ASSERT_EQ(_KopRuvikSpiGetShadowRamValidBankOffset(Handle, &bank), KOP_SUCCESS);
    Flash().Write(bank + 2 * 0x2F, 0xFF);  // the VPD area ends past the shadow RAM
    Flash().Write(bank + 2 * 0x2F + 1, 0x7F);
    uint16_t checksum = 0;
    EXPECT_EQ(_KopRuvikSpiCalculateChecksum(Handle, &checksum), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

}  // namespace

}  // namespace dravo_ruvik_spi_test
