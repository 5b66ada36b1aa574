// The newest 10G generation (Ruvik) on a blank NVM, opened through adapter module 3 on the emulated
// adapter: blank and global blank flash recognised at open, ownership and the tools-path claim that
// take nothing, and the flash reached through the flash controller's registers (transfers, sector
// erase, whole-image write and the shadow RAM's checksum).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_nvm.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_flash.h"
#include "../adapters/module3/dravo_ruvik_mac.h"
#include "../adapters/module3/dravo_ruvik_nvm.h"
#include "../adapters/module3/dravo_ruvik_pfa.h"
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
// Index into the firmware's command counts, used to show that no resource request was sent.
constexpr uint16_t kOpRequestResource = 0x0008;

class RuvikSpiTest : public DravoModuleTest {
protected:
    // Returns the status instead of checking it, so a test can open with different keys in a loop.
    uint32_t OpenRuvik(const std::string& keys) {
        return OpenModule({.Device = kRuvikDevice, .Keys = keys, .InitFlags = kFlags});
    }
    // A failed ASSERT here returns from the helper alone, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void OpenBlank(const std::string& keys = "nvm_blank=1") { ASSERT_EQ(OpenRuvik(keys), KOP_SUCCESS); }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    emu::EmuSpiController& Spi() { return Ruvik().Spi(); }
    // Direct access to the flash bytes. Changes made here bypass the controller, so they do not
    // show in its counts of starts, writes and erases.
    emu::EmuFlashBytes& Flash() { return Ruvik().Adapter().Flash; }
    // Every transfer from now on ends as `shape`.
    void FailTransfers(emu::EmuSpiController::FaultShape shape) {
        // The fault stays until another shape is set, and None ends it. The skip count is reset
        // here, so a test that lets some transfers pass has to set FaultSkip after this call.
        Spi().Fault = shape;
        Spi().FaultForever = true;
        Spi().FaultSkip = 0;
    }
};

TEST_F(RuvikSpiTest, Open_RecognisesBlankAndGlobalBlankFlash) {
    const struct {
        const char* Keys;
        // Global blank needs both conditions: a blank NVM and a flash controller that fails. With
        // a working controller the flash is merely blank, and a failing controller behind a valid
        // NVM leaves the mode normal.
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
        // The functions that reach the flash through the controller are installed for blank flash
        // alone. Global blank keeps the usual ones, since its controller does not work.
        const bool spi = c.Mode == KOP_RUVIK_FLASH_MODE_BLANK;
        EXPECT_EQ(Handle->Functions.ReadFlash8, spi ? &_KopRuvikSpiReadFlash8 : &_KopRuvikReadFlash8);
        EXPECT_EQ(Handle->Functions.ReadFlash32, spi ? &_KopRuvikSpiReadFlash32 : &_KopRuvikReadFlash32);
        // Comparing the match itself with the flag checks both directions: the controller's
        // function must be there in blank mode and must not be there in the other modes.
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
    // The counts and claim registers are noted after the open, because the open itself may have
    // changed them.
    const uint32_t resources = Ruvik().Adapter().CommandCounts[kOpRequestResource];
    const int32_t nesting = State()->tools_aci_nesting;
    const uint32_t claim_word = Model().Peek(KOP_TOOLS_Q_CLAIM_WORD);
    const uint32_t claim_time = Model().Peek(KOP_TOOLS_Q_CLAIM_TIME);
    // Ownership reports success although it takes nothing, so callers can use the same acquire and
    // release pair on blank flash.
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
    // The block at 0x40 holds 1 to 64, so each byte tells its own position and a read from the
    // wrong place shows up.
    for (uint32_t i = 0; i < 64; ++i) Flash().Write(0x40 + i, static_cast<uint8_t>(i + 1));
    const size_t starts = Spi().Starts.size();
    std::vector<uint8_t> buffer(64, 0);
    // The three reads break one rule each: 64 bytes from 0x20 would cross the block boundary at
    // 0x40, 68 bytes are more than a block holds, and 6 is not a whole number of dwords.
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
    // 0x47 is the eighth byte of the block and holds 8. The word at 0x46 takes 7 as its low byte
    // and 8 as its high byte. Neither address is a multiple of four, yet both are valid for these
    // smaller reads.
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
    // One try and three repeats, each a new start of the controller.
    EXPECT_EQ(Spi().Starts.size() - starts, 4u);
    FailTransfers(emu::EmuSpiController::FaultShape::Busy);
    starts = Spi().Starts.size();
    const uint64_t before = Now();
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0, buffer.data(), 4), KOP_FLASH_READ_FAILED);  // busy once started
    EXPECT_EQ(_KopRuvikSpiReadFlashDwords(Handle, 0, buffer.data(), 4), KOP_RESOURCE_UNAVAILABLE);  // busy before
    // The first read starts a transfer that stays busy until the wait runs out. The second finds
    // the controller still busy and gives up before starting, hence one start for two calls and a
    // different status.
    EXPECT_EQ(Spi().Starts.size() - starts, 1u);
    EXPECT_GE(Now() - before, uint64_t{1'000'000'000});  // two waits of 500 ms, virtual
}

TEST_F(RuvikSpiTest, Write_SizeMismatchEndsAtOnce_SpiErrorTriedFourTimes) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    const uint32_t data = 0x12345678;
    const struct {
        const char* Name;
        emu::EmuSpiController::FaultShape Shape;
        // Writes treat the two faults differently. The mismatch ends the write after one start,
        // unlike a read, which repeats it, while the SPI error is tried four times.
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
    // Programming flash turns ones into zeros, so the four bytes are set to the erased value
    // before the write that has to succeed.
    Flash().Fill(0x100, 4, 0xFF);
    ASSERT_EQ(_KopRuvikSpiWriteFlash32(Handle, 0x100, &data), KOP_SUCCESS);
    EXPECT_EQ(Flash().ReadRange(0x100, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(_KopRuvikSpiWriteFlash32(Handle, 0x100, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(RuvikSpiTest, EraseSector_InsideTheFlashOnly) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    const uint32_t sectors = static_cast<uint32_t>(Flash().size() / KOP_RUVIK_SPI_SECTOR);
    // The last sector gets zeros first, so that the erase has something visible to change.
    Flash().Fill((sectors - 1) * KOP_RUVIK_SPI_SECTOR, 16, 0x00);
    const uint32_t erases = Spi().Erases;
    // Sectors are numbered from 0, so the count itself is the first number past the end. It must
    // be refused before the controller is started.
    EXPECT_EQ(_KopRuvikSpiEraseFlashSector(Handle, sectors), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().Erases, erases);
    ASSERT_EQ(_KopRuvikSpiEraseFlashSector(Handle, sectors - 1), KOP_SUCCESS);
    EXPECT_EQ(Flash().ReadRange((sectors - 1) * KOP_RUVIK_SPI_SECTOR, 16), std::vector<uint8_t>(16, 0xFF));
    FailTransfers(emu::EmuSpiController::FaultShape::Error);
    EXPECT_EQ(_KopRuvikSpiEraseFlashSector(Handle, 0), KOP_FLASH_COULD_NOT_ERASED);
    // One erase from the successful call and four tries of the failing one make five.
    EXPECT_EQ(Spi().Erases - erases, 5u);
}

TEST_F(RuvikSpiTest, Checksum_KeptRightInTheValidBank) {
    ASSERT_NO_FATAL_FAILURE(OpenBlank());
    uint32_t bank = 0;
    ASSERT_EQ(_KopRuvikSpiGetShadowRamValidBankOffset(Handle, &bank), KOP_SUCCESS);
    // The checksum is word 0x3F of the bank, so its byte offset is 0x7E from the start of the
    // bank.
    const uint32_t at = bank + 2 * 0x3F;
    const auto stored = static_cast<uint16_t>(Flash()[at] | Flash()[at + 1] << 8);
    uint16_t checksum = 0;
    ASSERT_EQ(_KopRuvikSpiCalculateChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, stored);  // the image's words, checksum included, sum to 0xBABA
    // A word changed behind the checksum: the update rewrites only the checksum word.
    const uint32_t word = bank + 2 * 0x30;
    // Flipping the lowest bit changes the word by one, which is enough to make the stored checksum
    // wrong.
    Flash().Write(word, static_cast<uint8_t>(Flash()[word] ^ 0x01));
    // The integer division rounds the offset down to the start of its sector. The copy taken next
    // already holds the changed word, so after the update the sector may differ from it in the two
    // checksum bytes alone.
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
    // Together with the next byte this makes the word 0x7FFF. The calculation has to check the
    // area's bounds and report corrupted pointers instead of reading past the shadow RAM.
    Flash().Write(bank + 2 * 0x2F, 0xFF);  // the VPD area ends past the shadow RAM
    Flash().Write(bank + 2 * 0x2F + 1, 0x7F);
    uint16_t checksum = 0;
    EXPECT_EQ(_KopRuvikSpiCalculateChecksum(Handle, &checksum), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

// ---- MAC addresses written straight into the flash ----

class RuvikSpiMacTest : public RuvikSpiTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on Bank
        // being valid.
        ASSERT_NO_FATAL_FAILURE(OpenBlank());
        ASSERT_EQ(_KopRuvikSpiGetShadowRamValidBankOffset(Handle, &Bank), KOP_SUCCESS);
    }
    // The flash byte offset of the address's first word.
    uint32_t FlashOffsetOf(uint32_t type, uint32_t index) {
        // The lookup returns a word offset inside the bank, hence the doubling. With no word list
        // passed it works from the flash itself. EXPECT is used because ASSERT cannot be used in a
        // function that returns a value.
        uint32_t first = 0;
        EXPECT_EQ(_KopRuvikGetMacAddressOffset(Handle, type, index, &first, nullptr, nullptr, 0), KOP_SUCCESS);
        return Bank + 2 * first;
    }
    uint16_t FlashWord(uint32_t word) {
        return static_cast<uint16_t>(Flash()[Bank + 2 * word] | Flash()[Bank + 2 * word + 1] << 8);
    }
    // Stores the low byte first, matching FlashWord, and goes around the controller, so preparing
    // a test this way adds nothing to the erase counts.
    void SetFlashWord(uint32_t word, uint16_t value) {
        Flash().Write(Bank + 2 * word, static_cast<uint8_t>(value));
        Flash().Write(Bank + 2 * word + 1, static_cast<uint8_t>(value >> 8));
    }

    // Byte offset of the valid shadow RAM bank within the flash.
    uint32_t Bank = 0;
};

TEST_F(RuvikSpiMacTest, Write_IntoTheValidBankInTheNvmsOrder_ReadsBack) {
    EXPECT_EQ(Handle->Functions.WriteMacAddressByIndex, &_KopRuvikSpiWriteMacAddressByIndex);
    const struct {
        const char* Name;
        uint32_t Type, Index;
        std::array<uint8_t, 6> Mac, Stored;
    } cases[] = {
        {"table entry", KOP_RUVIK_MAC_TYPE_PORT, 1, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15},
         {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
        // The serial address is kept reversed: the words 0x4455, 0x2233, 0x0011.
        {"serial address", KOP_RUVIK_MAC_TYPE_SERIAL, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
         {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint32_t at = FlashOffsetOf(c.Type, c.Index);
        // A copy of the whole flash with six bytes replaced is the expected result, so a stray
        // change in another sector or bank would also be caught.
        std::vector<uint8_t> expected = Flash().Bytes();
        for (uint32_t i = 0; i < 6; ++i) expected[at + i] = c.Stored[i];
        std::array<uint8_t, 6> mac = c.Mac;
        const uint32_t erases = Spi().Erases;
        ASSERT_EQ(KopWriteMacAddressByIndex(Handle, c.Type, mac.data(), c.Index), KOP_SUCCESS);
        EXPECT_EQ(Spi().Erases - erases, 1u);  // one sector read, changed and written back
        EXPECT_TRUE(Flash() == expected);      // nothing else, the checksum word included
        std::array<uint8_t, 6> read{};
        ASSERT_EQ(KopReadMacAddressByIndex(Handle, c.Type, read.data(), c.Index), KOP_SUCCESS);
        // The read has to undo the reversal of the serial address, so the caller gets back the
        // order it wrote.
        EXPECT_EQ(read, c.Mac);
    }
}

TEST_F(RuvikSpiMacTest, Write_TypesAndIndexesWithoutAPlace_TouchNothing) {
    const struct {
        // Types without a place in the NVM and an index of 21 are invalid parameters, while the
        // alternate RAM type is known but not supported here and has its own status.
        uint32_t Type, Index, Status;
    } cases[] = {{1, 0, KOP_INVALID_PARAMETER},  {2, 0, KOP_INVALID_PARAMETER},
                 {7, 0, KOP_INVALID_PARAMETER},  {9, 0, KOP_INVALID_PARAMETER},
                 {10, 0, KOP_INVALID_PARAMETER}, {KOP_RUVIK_MAC_TYPE_PORT, 21, KOP_INVALID_PARAMETER},
                 {KOP_RUVIK_MAC_TYPE_ALT_RAM, 0, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE}};
    const std::vector<uint8_t> before = Flash().Bytes();
    const uint32_t erases = Spi().Erases;
    const uint32_t writes = Spi().Writes;
    std::array<uint8_t, 6> mac = {1, 2, 3, 4, 5, 6};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + "/" + std::to_string(c.Index));
        EXPECT_EQ(KopWriteMacAddressByIndex(Handle, c.Type, mac.data(), c.Index), c.Status);
    }
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, KOP_RUVIK_MAC_TYPE_PORT, nullptr, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Spi().Erases, erases);
    EXPECT_EQ(Spi().Writes, writes);
    EXPECT_TRUE(Flash() == before);
}

TEST_F(RuvikSpiMacTest, Write_AcrossASectorBoundary_RewritesBothSectorsInPlace) {
    // The PFA moved so that the table's first entry starts two bytes before a 4 KB boundary.
    const uint16_t pfa = FlashWord(KOP_RUVIK_SR_PFA_POINTER);
    const uint16_t length = FlashWord(pfa);
    // With a 4096-byte sector this is 4094 / 2 - 3 = 2044. The address then starts at word 2047,
    // byte 4094, so two of its bytes lie before the boundary and four after it.
    const uint32_t moved = (KOP_RUVIK_SPI_SECTOR - 2) / 2 - 3;  // the table's value follows three words
    std::vector<uint16_t> area(length);
    // The area is read completely before it is written to its new place, so an overlap of the two
    // ranges cannot spoil the copy.
    for (uint32_t i = 0; i < length; ++i) area[i] = FlashWord(pfa + i);
    for (uint32_t i = 0; i < length; ++i) SetFlashWord(moved + i, area[i]);
    // The pointer must be changed before FlashOffsetOf is called, since the lookup follows it to
    // the moved table.
    SetFlashWord(KOP_RUVIK_SR_PFA_POINTER, static_cast<uint16_t>(moved));
    const uint32_t at = FlashOffsetOf(KOP_RUVIK_MAC_TYPE_PORT, 0);
    // Confirms that the first and last byte of the address really lie in different sectors.
    // Without that the test would pass through the single-sector path and prove nothing.
    ASSERT_NE(at / KOP_RUVIK_SPI_SECTOR, (at + 5) / KOP_RUVIK_SPI_SECTOR);
    std::vector<uint8_t> expected = Flash().Bytes();
    std::array<uint8_t, 6> mac = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    for (uint32_t i = 0; i < 6; ++i) expected[at + i] = mac[i];
    const uint32_t erases = Spi().Erases;
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, KOP_RUVIK_MAC_TYPE_PORT, mac.data(), 0), KOP_SUCCESS);
    EXPECT_EQ(Spi().Erases - erases, 2u);
    EXPECT_TRUE(Flash() == expected);
}

TEST_F(RuvikSpiMacTest, Write_FailedSectorEraseReported) {
    std::array<uint8_t, 6> mac = {1, 2, 3, 4, 5, 6};
    // A first write counts the transfers before the sector's erase: all but the erase and its 64 writes.
    const size_t starts = Spi().Starts.size();
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, KOP_RUVIK_MAC_TYPE_PORT, mac.data(), 0), KOP_SUCCESS);
    // A 4096-byte sector takes 64 writes of 64 bytes. Taking those and the one erase from the
    // total leaves the reads that come first, and skipping that many transfers puts the fault
    // exactly on the erase of the second call.
    const auto reads = static_cast<uint32_t>(Spi().Starts.size() - starts - 1 - KOP_RUVIK_SPI_SECTOR / 64);
    FailTransfers(emu::EmuSpiController::FaultShape::Error);
    Spi().FaultSkip = reads;
    const uint32_t writes = Spi().Writes;
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, KOP_RUVIK_MAC_TYPE_PORT, mac.data(), 0), KOP_FLASH_COULD_NOT_ERASED);
    // After a failed erase no data may be programmed, so the write count must not move.
    EXPECT_EQ(Spi().Writes, writes);
}

// The progress callback is a plain function without a context argument, so the last percentage has
// to be kept in a global.
uint8_t g_last_progress = 0;
void RecordProgress(uint8_t percent) { g_last_progress = percent; }

// Image writes: the image is the adapter's own flash with another port address in it.
class RuvikSpiImageTest : public RuvikSpiTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenBlank());
        Original = Flash().Bytes();
        Image = Original;
        uint32_t bank = 0;
        ASSERT_EQ(_KopRuvikGetShadowRamValidBankOffsetFromImage(Handle, Image.data(),
                                                                static_cast<uint32_t>(Image.size()), &bank),
                  KOP_SUCCESS);
        // The image's bank is turned into words because the address lookup takes a word list.
        // Given one, it searches the image and not the adapter's flash.
        std::vector<uint16_t> words(KOP_RUVIK_SR_BANK_BYTES / 2);
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<uint16_t>(Image[bank + 2 * i] | Image[bank + 2 * i + 1] << 8);
        uint32_t first = 0;
        ASSERT_EQ(_KopRuvikGetMacAddressOffset(Handle, KOP_RUVIK_MAC_TYPE_PORT, 0, &first, nullptr, words.data(),
                                               static_cast<uint32_t>(words.size())),
                  KOP_SUCCESS);
        ASSERT_NE(first, 0u);
        for (uint32_t i = 0; i < 6; ++i) Image[bank + 2 * first + i] = static_cast<uint8_t>(0xA0 + i);
        // Guards the tests below: if the image equalled the flash, they could not tell which of
        // the two addresses had been kept.
        ASSERT_NE(Image, Original);
    }
    uint32_t Write(uint32_t flags) {
        // Cleared before each write, so a 100 left by an earlier one cannot pass for this one's.
        g_last_progress = 0;
        return KopWriteFlashImageEx(Handle, Image.data(), static_cast<uint32_t>(Image.size()), flags, RecordProgress);
    }
    // The 64-byte chunks of the image that hold anything but the erased value.
    uint32_t ProgrammedChunks() const {
        uint32_t chunks = 0;
        // Stepping by whole blocks relies on the image length being a multiple of the block size.
        // One byte other than 0xFF is enough to count the block.
        for (size_t at = 0; at < Image.size(); at += KOP_RUVIK_SPI_BLOCK) {
            for (size_t i = 0; i < KOP_RUVIK_SPI_BLOCK; ++i) {
                if (Image[at + i] != 0xFF) {
                    ++chunks;
                    break;
                }
            }
        }
        return chunks;
    }

    std::vector<uint8_t> Original, Image;
};

TEST_F(RuvikSpiImageTest, ErasedFlash_TakesTheImageAsItIs_ProgrammedChunksOnly) {
    Flash().Fill(0, 16, 0xFF);  // the flash's first ten bytes read erased
    const uint32_t writes = Spi().Writes;
    ASSERT_EQ(Write(0), KOP_SUCCESS);
    EXPECT_TRUE(Flash() == Image);
    // Blocks that hold nothing but 0xFF are skipped, as an erased flash already contains them.
    EXPECT_EQ(Spi().Writes - writes, ProgrammedChunks());
    EXPECT_EQ(g_last_progress, 100);
}

TEST_F(RuvikSpiImageTest, FlashWithAnImage_CarriesTheAdaptersAddressesUnlessTold) {
    // Erases take no virtual time here, as the image is written twice over a flash that already
    // holds one.
    Spi().EraseNs = 0;
    ASSERT_EQ(Write(0), KOP_SUCCESS);
    // The adapter's address and a PFA checksum that fits it: the flash as it was.
    EXPECT_TRUE(Flash() == Original);
    ASSERT_EQ(Write(KOP_RUVIK_SPI_WRITE_KEEP_IMAGE_MACS), KOP_SUCCESS);
    EXPECT_TRUE(Flash() == Image);
}

TEST_F(RuvikSpiImageTest, NoErase_ProgramsOverWhatIsThere_FailedChunkStops) {
    // The whole flash is erased by hand, because the write is told not to erase and would
    // otherwise program over the old contents.
    Flash().Fill(0, Flash().size(), 0xFF);
    const uint32_t erases = Spi().Erases;
    ASSERT_EQ(Write(KOP_RUVIK_SPI_WRITE_NO_ERASE), KOP_SUCCESS);
    EXPECT_EQ(Spi().Erases, erases);
    EXPECT_TRUE(Flash() == Image);
    FailTransfers(emu::EmuSpiController::FaultShape::Mismatch);
    Spi().FaultSkip = 10 + 3;  // the ten bytes read at the start and three chunks pass
    const uint32_t writes = Spi().Writes;
    EXPECT_EQ(Write(KOP_RUVIK_SPI_WRITE_NO_ERASE | KOP_RUVIK_SPI_WRITE_KEEP_IMAGE_MACS), KOP_FLASH_WRITE_FAILED);
    // Three chunks succeed and the fourth fails. A mismatch is not repeated for writes, so the
    // count ends at four and the progress never reaches 100.
    EXPECT_EQ(Spi().Writes - writes, 4u);
    EXPECT_NE(g_last_progress, 100);
}

}  // namespace

}  // namespace dravo_ruvik_spi_test
