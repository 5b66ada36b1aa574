// Module 4's EEPROM sections and SPI flash on the emulated controller.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/pellmodule.h"

namespace pellnvm_test {

// Checks the driver's EEPROM and flash calls against the emulated chips' own contents. A typical
// test opens the adapter, changes the memory through the driver or directly in the model, and then
// looks at the other side. Word reads the model's EEPROM without passing through the driver, and
// Pattern makes image bytes whose place can be recognised. The section starts, such as 57 for
// section 2, recur as plain numbers and hold for the layout the model starts with.
class PellNvmTest : public PellModuleTest {
protected:
    uint16_t Word(uint32_t at) { return Model(0).Controller().Eeprom[at]; }
    std::vector<uint8_t> Pattern(uint32_t length) {
        std::vector<uint8_t> image(length);
        // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence repeats only
        // after 256 bytes, so data shifted by a few bytes does not match.
        for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
        return image;
    }
};

TEST_F(PellNvmTest, SectionsFollowTheHeaderWords) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    // Word 0 = 0x0085: S1 = (5 << 1) x 4 + 1; header 0x0102 at S1 + 1: S2 = S1 + 16.
    EXPECT_EQ(_KopPellGetEepromSectionStartOffset(Handle, 1), 41);
    EXPECT_EQ(_KopPellGetEepromSectionStartOffset(Handle, 2), 57);
    // Section 2 takes 64 words, 57 to 120: the 63 that are summed and the checksum itself in the
    // last.
    EXPECT_EQ(_KopPellGetEepromSectionStartOffset(Handle, 3), 121);
    EXPECT_EQ(_KopPellGetEepromSectionStartOffset(Handle, 4), 129);
    EXPECT_EQ(_KopPellGetEepromSectionStartOffset(Handle, 5), 185);
    // There is no sixth section, and the answer for it is 0.
    EXPECT_EQ(_KopPellGetEepromSectionStartOffset(Handle, 6), 0);
    for (uint32_t section = 1; section <= 5; ++section)
        EXPECT_EQ(_KopPellVerifyEepromSignature(Handle, section), KOP_SUCCESS) << section;
    uint32_t size = 0;
    EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 1024u);
}

TEST_F(PellNvmTest, SectionStartsFromADamagedEepromStayInsideIt) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    Model(0).Controller().Eeprom[42] = 0xFFFF;  // S1's header: S2 would lie far past the end
    // The open has already stored the section starts. The flag and the stored starts are cleared
    // so that the layout is worked out again from the damaged header.
    State()->EepromLayoutKnown = 0;
    std::memset(State()->SectionStart, 0, sizeof(State()->SectionStart));
    for (uint32_t section = 1; section <= 5; ++section)
        EXPECT_LT(_KopPellGetEepromSectionStartOffset(Handle, section), 1024) << section;
    EXPECT_EQ(_KopPellVerifyEepromSignature(Handle, 2), KOP_EEPROM_IMAGE_BAD);
}

TEST_F(PellNvmTest, WordReadsAndWritesAreBoundedAndTimeOutOnABusyEeprom) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint16_t value = 0;
    EXPECT_EQ(KopWriteEeprom16(Handle, 1023, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(KopReadEeprom16(Handle, 1023, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    // The model counts writes to its registers. An unchanged count shows that the index is checked
    // before the hardware is used.
    const uint64_t writes = Model(0).WindowWrites;
    EXPECT_EQ(KopReadEeprom16(Handle, 1024, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopWriteEeprom16(Handle, 1024, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(Model(0).WindowWrites, writes);  // the registers were not touched
    Close();
    ASSERT_EQ(Open("eeprom_busy=stuck@3"), KOP_SUCCESS);
    // The times are in nanoseconds: 100,000 polls of 10,000 ns make 1,000,000,000.
    const uint64_t before = Now();
    EXPECT_EQ(KopReadEeprom16(Handle, 5, &value), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - before, 1'000'000'000u);  // 100,000 polls 10 us apart
}

TEST_F(PellNvmTest, ChecksumCoversSection2sFirst63Words) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    EXPECT_EQ(_KopPellVerifyEepromChecksum(Handle), KOP_SUCCESS);
    // Word 77 lies in the summed range, 57 to 119. A single word write does not refresh the
    // checksum, so the check fails until the update runs.
    ASSERT_EQ(KopWriteEeprom16(Handle, 57 + 20, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(_KopPellVerifyEepromChecksum(Handle), KOP_FAILED_CALCULATE_MANAGEABILITY_CRC);
    // The signature at word 59 is itself summed. The update has to restore it before it adds up
    // the words, or the stored sum would not match.
    ASSERT_EQ(KopWriteEeprom16(Handle, 57 + 2, 0), KOP_SUCCESS);  // the signature comes back too
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(_KopPellVerifyEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Word(57 + 2), 0x5753);
    uint16_t sum = 0;
    // The cast keeps the sum to 16 bits, so it wraps at 65536 as the stored word does.
    for (uint32_t i = 0; i < 63; ++i) sum = static_cast<uint16_t>(sum + Word(57 + i));
    EXPECT_EQ(Word(57 + 63), sum);
}

TEST_F(PellNvmTest, ImageWritesKeepTheAdaptersMacUnlessAskedNot) {
    ASSERT_EQ(Open("mac=0x7A4F5E112233"), KOP_SUCCESS);
    std::vector<uint16_t> image(Model(0).Controller().Eeprom.begin(), Model(0).Controller().Eeprom.end());
    // Words 62 to 64 hold the MAC, two bytes to a word with the first byte in the high half.
    image[57 + 5] = 0x0102;
    image[57 + 6] = 0x0304;
    image[57 + 7] = 0x0506;
    image[300] = 0xABCD;
    // The call takes a writable buffer, so it gets a copy and the second write starts from the
    // same image as the first.
    std::vector<uint16_t> copy = image;
    ASSERT_EQ(KopWriteEepromImage(Handle, copy.data(), 1024, 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Word(57 + 5), 0x7A4F);
    EXPECT_EQ(Word(57 + 7), 0x2233);
    EXPECT_EQ(Word(300), 0xABCD);
    EXPECT_EQ(_KopPellVerifyEepromChecksum(Handle), KOP_SUCCESS);
    copy = image;
    // With 1 as the fourth argument the image's own MAC is written. With 0, above, the adapter's
    // stayed while word 300 still came from the image.
    ASSERT_EQ(KopWriteEepromImage(Handle, copy.data(), 1024, 1, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Word(57 + 5), 0x0102);
    EXPECT_EQ(KopWriteEepromImage(Handle, nullptr, 1024, 1, nullptr), 1u);  // the dispatcher's null check
}

TEST_F(PellNvmTest, FlashInformationAndWordReads) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x100000u);
    uint16_t id = 0;
    EXPECT_EQ(KopGetFlashChipId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x2020);
    uint32_t dword = 0;
    EXPECT_EQ(KopReadFlash32(Handle, 4, &dword), KOP_SUCCESS);
    EXPECT_EQ(dword, 0x4C50454Cu);
    uint16_t half = 0;
    // The dword at 4 is 0x4C50454C, so its high half is 0x4C50.
    EXPECT_EQ(KopReadFlash16(Handle, 5, &half), KOP_SUCCESS);  // odd: the high half of the dword
    EXPECT_EQ(half, 0x4C50);
    uint8_t byte = 0;
    EXPECT_EQ(KopReadFlash8(Handle, 3, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x00);
    EXPECT_EQ(KopReadFlash8(Handle, 1, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0xA5);
}

TEST_F(PellNvmTest, ImageReadNeedsTheWholeFlashAndRunsIn100Chunks) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t length = 0;
    // A call with no room still reports the length needed, so a caller can ask for the size first.
    EXPECT_EQ(_KopPellReadFlashImage(Handle, nullptr, &length, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 0x100000u);
    std::vector<uint8_t> image(0x100000);
    // The callback has no user argument and its lambda captures nothing, so the list has to be
    // static. It is cleared because it would outlive a repeated run of the test.
    static std::vector<uint8_t> progress;
    progress.clear();
    length = static_cast<uint32_t>(image.size());
    ASSERT_EQ(KopReadFlashImage(Handle, image.data(), &length, [](uint8_t p) { progress.push_back(p); }),
              KOP_SUCCESS);
    ASSERT_EQ(progress.size(), 100u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 99);
    EXPECT_EQ(image[4], 0x4C);
    // 0x100000 bytes do not divide evenly by 100, so the last chunk must take the rest. The buffer
    // began as zeros, so 0xFF shows that its last byte was filled.
    EXPECT_EQ(image[0xFFFFF], 0xFF);
}

TEST_F(PellNvmTest, AnImageWriteErasesTheSectorsItCoversAndProgramsEveryByte) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    emu::EmuSpiFlash& chip = *Model(0).Controller().Flash;
    chip.Memory.Write(0x30000, 0x00);  // a third sector the image does not reach
    // 65537 bytes reach one byte past 0x10000, so exactly two sectors must be erased. The zero at
    // 0x30000 would turn to 0xFF if the erase went too far.
    const std::vector<uint8_t> image = Pattern(65537);
    std::vector<uint8_t> copy = image;
    ASSERT_EQ(KopWriteFlashImage(Handle, copy.data(), 65537, nullptr), KOP_SUCCESS);
    EXPECT_EQ(chip.SectorErases, 2u);
    EXPECT_EQ(chip.HardwareRead(0x30000), 0x00);
    // Offsets 65535 and 65536 lie on either side of the sector boundary.
    for (uint32_t at : {0u, 1000u, 65535u, 65536u}) EXPECT_EQ(chip.HardwareRead(at), image[at]) << at;
    EXPECT_EQ(chip.HardwareRead(65537), 0xFF);
}

TEST_F(PellNvmTest, AnImageOfOddLengthKeepsItsLastBytes) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    emu::EmuSpiFlash& chip = *Model(0).Controller().Flash;
    // 399 is 99 groups of four and 3 bytes over. Byte 395 ends the last full group, 396 to 398 are
    // the rest, and 399 must stay erased.
    std::vector<uint8_t> image = Pattern(399);
    ASSERT_EQ(KopWriteFlashImage(Handle, image.data(), 399, nullptr), KOP_SUCCESS);
    for (uint32_t at : {395u, 396u, 398u}) EXPECT_EQ(chip.HardwareRead(at), image[at]) << at;
    EXPECT_EQ(chip.HardwareRead(399), 0xFF);
    // Three bytes do not fill even one group of four, so the whole image is remainder.
    std::vector<uint8_t> small = Pattern(3);
    ASSERT_EQ(KopWriteFlashImage(Handle, small.data(), 3, nullptr), KOP_SUCCESS);
    EXPECT_EQ(chip.HardwareRead(2), small[2]);
}

TEST_F(PellNvmTest, ImageWriteRefusesWhatDoesNotFitAndChipEraseClearsAll) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> image(0x100001, 0);
    EXPECT_EQ(KopWriteFlashImage(Handle, image.data(), 0x100001, nullptr), KOP_FLASH_IMAGE_BAD);
    // An opcode outside the controller's list never reaches its command register.
    uint32_t before = 0, after = 0;
    // The register is read before and after the refused command. Equal values show that the opcode
    // was turned down before anything was written there.
    ASSERT_EQ(KopReadMacRegister32(Handle, 0x28, &before), KOP_SUCCESS);
    EXPECT_EQ(_KopPellIssueFlashCommand(Handle, 0x20, 0), 0xFFFFFFE8u);
    ASSERT_EQ(KopReadMacRegister32(Handle, 0x28, &after), KOP_SUCCESS);
    EXPECT_EQ(after, before);
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    // The whole chip goes with one erase command, not sector by sector. Byte 4, which held 0x4C,
    // then reads 0xFF.
    EXPECT_EQ(Model(0).Controller().Flash->ChipErases, 1u);
    EXPECT_EQ(Model(0).Controller().Flash->HardwareRead(4), 0xFF);
}

// A whole image, exactly the flash's size, fits and is written to its last byte.
TEST_F(PellNvmTest, AnImageOfTheWholeFlashIsWritten) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint8_t> image = Pattern(0x100000);
    ASSERT_EQ(KopWriteFlashImage(Handle, image.data(), 0x100000, nullptr), KOP_SUCCESS);
    const emu::EmuSpiFlash& chip = *Model(0).Controller().Flash;
    // The pattern gives 0x03, 0x03 and 0xFC at these offsets. None equals the erased value 0xFF,
    // so a byte that was skipped would show.
    for (uint32_t at : {0u, 0x80000u, 0xFFFFFu}) EXPECT_EQ(chip.HardwareRead(at), image[at]) << at;
}

}  // namespace pellnvm_test
