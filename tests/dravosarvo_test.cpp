// The Sarvo generation's EEPROM through host-interface commands against the emulated adapter: word
// and buffer reads in chunks, writes and their reply status, the checksum over the shadow RAM or an
// image, its validation and update with the commit to flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_eeprom.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_sarvo.h"
#include "devices/dravo/dravonvm.h"
#include "support/dravoadapter.h"

namespace dravosarvo_test {

namespace {

class DravoSarvoTest : public DravoAdapterTest {
protected:
    void Open(const std::string& keys = "") {
        OpenDravo({.Keys = keys, .DeviceId = kDravoSarvoDeviceId});
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
        ASSERT_EQ(dravo_init_eeprom_params(&Hw()), DRAVO_SUCCESS);
    }
    std::vector<uint16_t>& Nvm() { return Adapter().NvmWords; }
    uint32_t Commands(uint8_t command) { return Adapter().Sync.Commands[command]; }
    uint16_t ModelChecksum(const std::vector<uint16_t>& image) {
        return emu::DravoNvmChecksumSarvo(image, Hw().eeprom.word_size);
    }
    // Fills words [first, first + count) with a pattern the checksum notices.
    void Pattern(uint32_t first, uint32_t count) {
        Adapter().Materialise();
        for (uint32_t i = 0; i < count; ++i) Nvm()[first + i] = static_cast<uint16_t>(0x1357 * (first + i) + 11);
    }
};

}  // namespace

TEST_F(DravoSarvoTest, EepromParams_SizeFromTheControlRegister) {
    Open();
    EXPECT_EQ(Hw().eeprom.type, DRAVO_EEPROM_FLASH);
    EXPECT_EQ(Hw().eeprom.semaphore_delay, 10u);
    EXPECT_EQ(Hw().eeprom.word_size, Nvm().size());
}

TEST_F(DravoSarvoTest, ReadWord_OneCommandOfTwoBytes) {
    Open();
    Pattern(0x120, 2);
    uint16_t word = 0;
    EXPECT_EQ(dravo_read_eeprom(&Hw(), 0x121, &word), DRAVO_SUCCESS);
    EXPECT_EQ(word, Nvm()[0x121]);
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_READ), 1u);
}

// 1,500 words go as 512, 512 and 476 words.
TEST_F(DravoSarvoTest, ReadBuffer_AtMost512WordsPerCommand) {
    Open();
    Pattern(0x10, 1500);
    std::vector<uint16_t> words(1500);
    EXPECT_EQ(dravo_read_eeprom_buffer(&Hw(), 0x10, 1500, words.data()), DRAVO_SUCCESS);
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_READ), 3u);
    EXPECT_EQ(words, std::vector<uint16_t>(Nvm().begin() + 0x10, Nvm().begin() + 0x10 + 1500));
}

TEST_F(DravoSarvoTest, ReadBuffer_StopsAtTheFirstFailingCommand) {
    Open("fault_0x31=noanswer:1@1");
    std::vector<uint16_t> words(1500, 0xAAAA);
    EXPECT_EQ(dravo_read_eeprom_buffer(&Hw(), 0, 1500, words.data()), DRAVO_ERR_HOST_INTERFACE_COMMAND);
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_READ), 2u);
    EXPECT_EQ(words[600], 0xAAAA);  // the second chunk was never copied
}

TEST_F(DravoSarvoTest, Semaphore_HeldByAnotherDriverFailsReadsAndWrites) {
    Open("smbi=held");
    uint16_t word = 0x1234;
    EXPECT_EQ(dravo_read_eeprom(&Hw(), 0, &word), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_write_eeprom(&Hw(), 0x20, 0x5555), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_write_eeprom_buffer(&Hw(), 0x20, 1, &word), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_READ) + Commands(DRAVO_HI_CMD_SHADOW_RAM_WRITE), 0u);
}

TEST_F(DravoSarvoTest, WriteWord_ReplyStatusDecides) {
    struct Case {
        const char* keys;
        int32_t expect;
        bool written;
    } cases[] = {
        {"", DRAVO_SUCCESS, true},
        {"fault_0x33=0x80", DRAVO_ERR_HOST_INTERFACE_COMMAND, false},  // sent, but the reply is no success
        {"fault_0x33=noanswer", DRAVO_ERR_HOST_INTERFACE_COMMAND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        Adapter().Materialise();
        const uint16_t before = Nvm()[0x23];
        EXPECT_EQ(dravo_write_eeprom(&Hw(), 0x23, 0xBEEF), c.expect);
        EXPECT_EQ(Nvm()[0x23], c.written ? 0xBEEF : before);
        EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_WRITE), 1u);
        CloseDravo();
    }
}

TEST_F(DravoSarvoTest, WriteBuffer_WordByWordStoppingAtTheFirstFailure) {
    Open("fault_0x33=0x80:1@2");
    Adapter().Materialise();
    uint16_t words[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
    const uint16_t third = Nvm()[0x32];
    EXPECT_EQ(dravo_write_eeprom_buffer(&Hw(), 0x30, 5, words), DRAVO_ERR_HOST_INTERFACE_COMMAND);
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_WRITE), 3u);
    EXPECT_EQ(Nvm()[0x30], 0x1111);
    EXPECT_EQ(Nvm()[0x31], 0x2222);
    EXPECT_EQ(Nvm()[0x32], third);
}

// The shadow RAM's checksum as the model computes it, with a section whose length word reaches
// past the first 256-word chunk read.
TEST_F(DravoSarvoTest, Checksum_OverTheShadowRamMatchesTheModel) {
    Open();
    Pattern(0x10, 0x30);
    Adapter().Materialise();
    Nvm()[0x0B] = 0x200;  // a section with its length word
    Nvm()[0x200] = 300;
    Pattern(0x201, 300);
    Pattern(0x60, 0x24);  // the fixed-size section at pointer word 0x6
    const int32_t checksum = dravo_calc_checksum_Sarvo(&Hw(), nullptr, 0);
    ASSERT_GE(checksum, 0);
    EXPECT_EQ(checksum, ModelChecksum(Nvm()));
}

TEST_F(DravoSarvoTest, Checksum_OfAnImageBuffer) {
    Open();
    std::vector<uint16_t> image(0x100, 0);
    image[0x06] = 0x60;  // 0x24 words from the pointer itself, no length word
    for (uint32_t i = 0; i < 0x24; ++i) image[0x60 + i] = static_cast<uint16_t>(0x100 + i);
    image[0x60] = 0x7FFF;  // would be a length word past the image
    image[0x0C] = 0x90;
    image[0x90] = 3;
    image[0x91] = 1, image[0x92] = 2, image[0x93] = 3;
    image[0x94] = 0x4000;  // past the section
    const uint32_t commands = Commands(DRAVO_HI_CMD_SHADOW_RAM_READ);

    EXPECT_EQ(dravo_calc_checksum_Sarvo(&Hw(), image.data(), 65), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_calc_checksum_Sarvo(&Hw(), image.data(), 0x100), ModelChecksum(image));
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_READ), commands);

    // A section that does not end inside the buffer.
    EXPECT_EQ(dravo_calc_checksum_Sarvo(&Hw(), image.data(), 0x93), DRAVO_ERR_PARAM);
    image[0x0C] = 0x200;  // a pointer past the buffer, inside the EEPROM
    EXPECT_EQ(dravo_calc_checksum_Sarvo(&Hw(), image.data(), 0x100), DRAVO_ERR_PARAM);
}

TEST_F(DravoSarvoTest, UpdateThenValidate_WritesTheChecksumAndCommits) {
    Open();
    Pattern(0x10, 0x20);
    EXPECT_EQ(dravo_update_eeprom_checksum(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Nvm()[DRAVO_SARVO_CHECKSUM_WORD], ModelChecksum(Nvm()));
    EXPECT_EQ(Commands(DRAVO_HI_CMD_SHADOW_RAM_COMMIT), 1u);

    uint16_t checksum = 0;
    EXPECT_EQ(dravo_validate_eeprom_checksum(&Hw(), &checksum), DRAVO_SUCCESS);
    EXPECT_EQ(checksum, Nvm()[DRAVO_SARVO_CHECKSUM_WORD]);

    Nvm()[0x15] ^= 1;
    EXPECT_EQ(dravo_validate_eeprom_checksum(&Hw(), &checksum), DRAVO_ERR_EEPROM_CHECKSUM);
    EXPECT_EQ(checksum, ModelChecksum(Nvm()));
}

TEST_F(DravoSarvoTest, Update_FailedCommitIsTheResult) {
    Open("fault_0x36=noanswer");
    EXPECT_EQ(dravo_update_eeprom_checksum(&Hw()), DRAVO_ERR_HOST_INTERFACE_COMMAND);
    EXPECT_EQ(Nvm()[DRAVO_SARVO_CHECKSUM_WORD], ModelChecksum(Nvm()));
}

}  // namespace dravosarvo_test
