// The gigabit module's EEPROM access on the emulated tula ports (Microwire parts of 64 and 256
// words), opened through module 0 and driven through the public dispatchers: detection from the
// stored settings, word and buffer access with their bounds and waits, the checksum word, the forced
// detection, and the trial write that must leave the word it borrows as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_eeprom.h"
#include "../adapters/module0/tamb_i.h"
#include "support/tambadapter.h"

namespace tambeeprom_test {

namespace {

constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint64_t kWordWaitNs = 100'000;

class TambEepromTest : public TambModuleTest {
protected:
    void Open(const std::string& keys, uint32_t flags = kEeprom) {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags}), KOP_SUCCESS);
    }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    uint32_t Size() {
        uint32_t size = 0xDEAD;
        EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
        return size;
    }
};

}  // namespace

TEST_F(TambEepromTest, StoredSettingsGiveTheSizeAndTheWords) {
    for (const uint32_t words : {64u, 256u}) {
        SCOPED_TRACE(words);
        ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=" + std::to_string(words)));
        EXPECT_EQ(Size(), words);
        EXPECT_EQ(Handle->EepromInformation.Kind, KOP_TAMB_EEPROM_MICROWIRE);
        EXPECT_EQ(State()->eeprom.address_bits, words == 64 ? 6 : 8);
        EXPECT_EQ(State()->eeprom.trial_detected, 0);
        EXPECT_EQ(State()->hw.nvm.write_delay_ms, 10u);
        Words()[words - 1] = 0x1357;
        uint16_t value = 0;
        EXPECT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_SUCCESS);
        EXPECT_EQ(value, Words()[0]);
        EXPECT_EQ(KopReadEeprom16(Handle, words - 1, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x1357);
        CloseModule();
    }
}

TEST_F(TambEepromTest, WithoutTheEepromFlagThereAreNoWords) {
    ASSERT_NO_FATAL_FAILURE(Open("", 0));
    EXPECT_EQ(Size(), 0u);
    uint16_t value = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopWriteEeprom16(Handle, 0, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
}

TEST_F(TambEepromTest, AnIndexAtTheWordCountIsRefusedAfterTheWait) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64"));
    ASSERT_EQ(Size(), 64u);
    uint16_t value = 0x4242;
    const uint64_t before = Now();
    EXPECT_EQ(KopReadEeprom16(Handle, 64, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_GE(Now() - before, kWordWaitNs);
    EXPECT_EQ(value, 0x4242);
    EXPECT_EQ(KopWriteEeprom16(Handle, 64, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
}

TEST_F(TambEepromTest, AReadTheSharedCodeCannotDoAnswersAStatusWord) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64 eeprom_grant=never"));
    uint16_t value = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
}

TEST_F(TambEepromTest, AWordWriteLandsAndItsFailureIsReported) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64 eeprom_write=never@1"));
    const uint64_t before = Now();
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x20, 0xBEEF), KOP_SUCCESS);
    EXPECT_GE(Now() - before, kWordWaitNs);
    EXPECT_EQ(Words()[0x20], 0xBEEF);
    EXPECT_EQ(KopWriteEeprom16(Handle, 0x21, 0xBEEF), KOP_EEPROM_WRITE_FAILURE);
}

TEST_F(TambEepromTest, BufferReadsStopAtTheEnd) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64"));
    for (uint16_t i = 0; i < 4; ++i) Words()[60 + i] = static_cast<uint16_t>(0x6000 + i);
    std::vector<uint16_t> buffer(10, 0x1234);
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 60, 10, buffer.data()), KOP_SUCCESS);
    EXPECT_EQ(buffer, (std::vector<uint16_t>{0x6000, 0x6001, 0x6002, 0x6003, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234,
                                             0x1234}));
    EXPECT_EQ(KopReadEepromBuffer16(Handle, 64, 1, buffer.data()), KOP_INVALID_PARAMETER);
}

TEST_F(TambEepromTest, ChecksumCalculateValidateAndUpdate) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64"));
    uint16_t checksum = 0;
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, Words()[0x3F]);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);

    Words()[5] = static_cast<uint16_t>(Words()[5] + 1);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, static_cast<uint16_t>(Words()[0x3F] - 1));
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Words()[0x3F], checksum);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
}

TEST_F(TambEepromTest, AChecksumUpdateThatCannotWriteFails) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64 eeprom_write=never"));
    Words()[5] = static_cast<uint16_t>(Words()[5] + 1);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
}

TEST_F(TambEepromTest, ManualDetectionStartsAfresh) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=256"));
    ASSERT_EQ(Size(), 256u);
    Handle->EepromInformation.Size = 5;
    State()->hw.nvm.word_size = 5;
    EXPECT_EQ(KopManuallyDetectEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(Size(), 256u);
    EXPECT_EQ(State()->hw.nvm.word_size, 256u);
    // A forced detection does not trust the stored settings' write delay.
    EXPECT_EQ(State()->hw.nvm.write_delay_ms, 0u);
}

TEST_F(TambEepromTest, TheTrialWriteLeavesTheWordAsItWas) {
    struct Case {
        const char* Keys;
        uint16_t Last;
        bool Works;
    };
    const Case cases[] = {
        {"eeprom_words=64", 0x1111, true},
        // A word already holding the pattern gets the other one, so it proves the write.
        {"eeprom_words=64", 0xA5A5, true},
        // The first write (the pattern) never completes; the word must still be what it was.
        {"eeprom_words=64 eeprom_write=never:1", 0xA5A5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        ASSERT_EQ(Size(), 64u);
        Words()[63] = c.Last;
        EXPECT_EQ(_KopTambDoesEepromAccessWork(Handle), c.Works);
        EXPECT_EQ(Words()[63], c.Last);
        CloseModule();
    }
}

// The ids from 11 up verify the checksum of the stored settings; a bad one sends the detection to
// trial writes, which find the part and leave every word as it was.
TEST_F(TambEepromTest, ABadChecksumIsSettledByTrialWrites) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=256"));
    Handle->MacType = 13;
    Words()[0x3F] ^= 1;
    Words()[255] = 0xA5A5;
    const std::vector<uint16_t> before = Words();
    EXPECT_EQ(KopManuallyDetectEeprom(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->eeprom.trial_detected, 1);
    EXPECT_EQ(Handle->EepromInformation.Kind, KOP_TAMB_EEPROM_MICROWIRE);
    EXPECT_EQ(State()->eeprom.address_bits, 8);
    EXPECT_EQ(Size(), 256u);
    EXPECT_EQ(State()->hw.nvm.write_delay_ms, 0u);
    EXPECT_EQ(Words(), before);
    Handle->MacType = 7;
}

TEST_F(TambEepromTest, TulaHasNoSizeWordAndPortFromThePciFunction) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64"));
    uint16_t size_word = 0x7777;
    EXPECT_EQ(KopCalculateEepromSizeWord(Handle, &size_word), KOP_SUCCESS);
    EXPECT_EQ(size_word, 0x7777);
    EXPECT_FALSE(KopIsEepromSizeWordReadOnly(Handle));
    EXPECT_EQ(KopGetLanPort(Handle), 0u);
}

TEST_F(TambEepromTest, TheSizeWordFieldFollowsTheWordCount) {
    struct Case {
        uint32_t Words;
        bool Image;
        uint16_t Expected;  // from 0xFFFF: bits 12:10 the field, bit 9 clear for 6 or 8 address bits
    };
    const Case cases[] = {{64, false, 0xE1FF}, {256, false, 0xE5FF}, {256, true, 0xE5FF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Words);
        ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=" + std::to_string(c.Words)));
        std::vector<uint16_t> image(0x20, 0);
        image[0x12] = 0xFFFF;
        Words()[0x12] = c.Image ? 0 : 0xFFFF;
        uint16_t size_word = 0;
        EXPECT_EQ(_KopTambComputeEepromSizeWord(Handle, &size_word, c.Image ? image.data() : nullptr,
                                                static_cast<uint32_t>(image.size())),
                  KOP_SUCCESS);
        EXPECT_EQ(size_word, c.Expected);
        CloseModule();
    }
}

// An SPI part's detection believes a size word that says so (bits 15:14 01b, and on MAC ids 40, 63,
// 64 and from 66 also bit 4, with a size field) and otherwise measures the part: a 1024-word part
// whose size word says 256 words.
TEST_F(TambEepromTest, SpiDetectionTakesTheSizeWordWhereTheMacIdTrustsIt) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint16_t SizeWord;
        uint32_t Size;
    } cases[] = {
        {"id 20", 0x0A0D, 0x4801, 256},
        {"id 20, bits 15:14 not 01b", 0x0A0D, 0x8801, 1024},
        {"id 20, no size field", 0x0A0D, 0x4800, 1024},
        {"id 40", 0x0A12, 0x4811, 256},
        {"id 66", 0x0A21, 0x4811, 256},
        {"id 66 without bit 4", 0x0A21, 0x4801, 1024},
        {"id 67", 0x0A22, 0x4811, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Keys = "eeprom_words=1024 eeprom_write_us=0",
                              .InitFlags = kEeprom,
                              .Function = TambFunctionOf(c.Device)}),
                  KOP_SUCCESS);
        Words()[0x12] = c.SizeWord;
        EXPECT_EQ(KopManuallyDetectEeprom(Handle), KOP_SUCCESS);
        EXPECT_EQ(Size(), c.Size);
        CloseModule();
    }
}

}  // namespace tambeeprom_test
