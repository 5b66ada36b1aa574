// The first 10G family's Microwire EEPROM on the emulated controller: word reads and writes
// through the bit-banged pins, the bounds of the word index, checksum computation and update,
// image writes with and without the MAC words, the image cache's checksum and signature checks,
// and a write that never ends.
#include <gtest/gtest.h>

#include <vector>

#include "support/veskmodule.h"

namespace vesknvm_test {

class VeskNvmTest : public VeskModuleTest {};

TEST_F(VeskNvmTest, WordsReadAndWriteThroughThePinsWithinSixtyFourWords) {
    ASSERT_EQ(Open("mac=0x001122334455"), KOP_SUCCESS);
    uint16_t value = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1100);
    ASSERT_EQ(KopReadEeprom16(Handle, 13, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x3200);
    EXPECT_EQ(KopReadEeprom16(Handle, 63, &value), KOP_SUCCESS);
    EXPECT_EQ(KopReadEeprom16(Handle, 64, &value), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopWriteEeprom16(Handle, 64, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    uint32_t size = 0;
    EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 64u);

    uint8_t first[6] = {};
    ASSERT_EQ(KopReadAdapterMacAddress(Handle, first), KOP_SUCCESS);
    EXPECT_EQ(first[0], 0x00);
    EXPECT_EQ(first[5], 0x55);
    ASSERT_EQ(KopWriteEeprom16(Handle, 40, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(Model().Eeprom[40], 0xBEEF);
    EXPECT_EQ(State()->Hw.eeprom[10], 0);  // the cache reloads on its next use
    ASSERT_EQ(KopReadEeprom16(Handle, 40, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    // The sum no longer holds: the cache cannot reload and the address is left untouched.
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(KopReadAdapterMacAddress(Handle, mac), KOP_SUCCESS);
    EXPECT_EQ(mac[5], 9);
}

TEST_F(VeskNvmTest, ChecksumIsComputedFromTheDeviceAndUpdated) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint16_t checksum = 0;
    ASSERT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, Model().Eeprom[63]);
    ASSERT_EQ(KopWriteEeprom16(Handle, 20, 0x1234), KOP_SUCCESS);
    ASSERT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(static_cast<uint16_t>(checksum + 0x1234), Model().Eeprom[63]);
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    uint16_t sum = 0;
    for (uint16_t word : Model().Eeprom) sum = static_cast<uint16_t>(sum + word);
    EXPECT_EQ(sum, 0xBABA);

    // Words 0-62 all 0: the checksum is 0xBABA.
    for (uint32_t i = 0; i < 63; ++i) Model().Eeprom[i] = 0;
    ASSERT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, 0xBABA);
}

TEST_F(VeskNvmTest, ImageWritesKeepTheMacWordsWithoutTheIncludeFlagAndSkipEqualWords) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    std::vector<uint16_t> image(Model().Eeprom.begin(), Model().Eeprom.end());
    const std::vector<uint16_t> before = image;
    image[0] = 0x0200;
    image[2] = 0x7777;
    image[30] = 0xA5A5;
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), 64, 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().Eeprom[0], before[0]);
    EXPECT_EQ(Model().Eeprom[2], before[2]);
    EXPECT_EQ(Model().Eeprom[30], 0xA5A5);
    uint16_t sum = 0;
    for (uint16_t word : Model().Eeprom) sum = static_cast<uint16_t>(sum + word);
    EXPECT_EQ(sum, 0xBABA);

    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), 64, 1, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().Eeprom[0], 0x0200);
    EXPECT_EQ(Model().Eeprom[2], 0x7777);

    // An image equal to the previous one writes only the checksum.
    const uint32_t writes = Model().Microwire->Writes;
    std::vector<uint16_t> same(Model().Eeprom.begin(), Model().Eeprom.end());
    ASSERT_EQ(KopWriteEepromImage(Handle, same.data(), 64, 1, same.data()), KOP_SUCCESS);
    EXPECT_EQ(Model().Microwire->Writes, writes + 1);
    EXPECT_EQ(KopWriteEepromImage(Handle, nullptr, 64, 1, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(VeskNvmTest, CacheNeedsTheSumAndTheSignature) {
    struct Case {
        uint16_t word10;
        bool valid;
    } cases[] = {{0x4000, true}, {0x7FFF, true}, {0x8000, false}, {0x0000, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(Open(), KOP_SUCCESS);
        auto& e = Model().Eeprom;
        e[63] = static_cast<uint16_t>(e[63] + e[10] - c.word10);
        e[10] = c.word10;
        EXPECT_EQ(vesk_get_eeprom_data(&State()->Hw), c.valid) << std::hex << c.word10;
        Close();
    }
    ASSERT_EQ(Open("eeprom_damage=checksum"), KOP_SUCCESS);
    EXPECT_FALSE(vesk_get_eeprom_data(&State()->Hw));
    EXPECT_EQ(vesk_get_ee_device_id(&State()->Hw), 0);
}

TEST_F(VeskNvmTest, AWriteThatNeverEndsGoesOnWithoutError) {
    ASSERT_EQ(Open("eeprom_write=stuck"), KOP_SUCCESS);
    EXPECT_EQ(KopWriteEeprom16(Handle, 40, 0x1111), KOP_SUCCESS);
    EXPECT_EQ(Model().Eeprom[40], 0);
}

}  // namespace vesknvm_test
