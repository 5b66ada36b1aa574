// The 10G module's EEPROM slots on an emulated Tovik adapter opened through module 3: the size kept in
// the handle, word and buffer access with their status words, the checksum slots, the manual
// detection's trial write, the size word and the pointer words.
#include <gtest/gtest.h>

#include <cstdint>

#include "../adapters/module3/dravo_common_protect.h"
#include "../adapters/module3/dravo_eeprom.h"
#include "devices/dravo/dravonvm.h"
#include "kopeeprom.h"
#include "support/dravomodule.h"

namespace dravoeeprom_test {

constexpr uint32_t kWords = 0x800;

class DravoEepromTest : public DravoModuleTest {
protected:
    void Open(const std::string& keys = "", uint32_t flags = KOP_INIT_EEPROM | KOP_INIT_FLASH) {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = flags}), KOP_SUCCESS);
    }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    uint32_t Commands() { return Model().Nvm.EerdCommands + Model().Nvm.EewrCommands; }
};

TEST_F(DravoEepromTest, Size_WithoutEepromAccessIsZeroWithoutTouchingTheDevice) {
    Open("", 0);
    const uint32_t before = Commands();
    uint32_t size = 7;
    EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Commands(), before);
    EXPECT_EQ(_KopDravoGetEepromSize(Handle, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(DravoEepromTest, Size_TovikShadowRamFromEec) {
    Open();
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);  // a valid image: the stored settings work
    uint32_t size = 0;
    EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, kWords);
    EXPECT_EQ(Handle->EepromInformation.Kind, 2u);
    EXPECT_EQ(State()->hw.eeprom.semaphore_delay, 10u);
}

struct WordCase {
    const char* Name;
    const char* Keys;
    bool Write;
    uint32_t First;
    uint32_t Count;  // 0 with Single: one word through the single-word slot
    bool Single;
    uint32_t Status;
};

TEST_F(DravoEepromTest, WordAndBufferAccess_StatusWords) {
    const WordCase cases[] = {
        {"read a word", "", false, 0x10, 1, true, KOP_SUCCESS},
        {"read at the size", "", false, kWords, 1, true, KOP_EEPROM_INDEX_BAD_OUT_RANGE},
        {"write at the size", "", true, kWords, 1, true, KOP_EEPROM_INDEX_BAD_OUT_RANGE},
        {"read never done", "eerd_fault=never", false, 0x10, 1, true, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE},
        {"write never done", "eewr_fault=never", true, 0x10, 1, true, KOP_EEPROM_WRITE_FAILURE},
        {"buffer of no words", "", false, 0x10, 0, false, KOP_INVALID_PARAMETER},
        {"buffer past the end", "", false, kWords - 2, 3, false, KOP_INVALID_PARAMETER},
        {"buffer to the end", "", false, kWords - 3, 3, false, KOP_SUCCESS},
        {"buffer write", "", true, 0x20, 3, false, KOP_SUCCESS},
        {"buffer read never done", "eerd_fault=never", false, 0x10, 2, false, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE},
        {"buffer write never done", "eewr_fault=never", true, 0x10, 2, false, KOP_EEPROM_WRITE_FAILURE},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Keys);
        uint16_t data[3] = {0x1111, 0x2222, 0x3333};
        uint32_t status = 0;
        if (c.Single)
            status = c.Write ? _KopDravoWriteEeprom16(Handle, c.First, data[0])
                             : _KopDravoReadEeprom16(Handle, c.First, data);
        else
            status = c.Write ? _KopDravoWriteEepromBuffer16(Handle, c.First, c.Count, data)
                             : _KopDravoReadEepromBuffer16(Handle, c.First, c.Count, data);
        EXPECT_EQ(status, c.Status);
        if (status == KOP_SUCCESS && c.Write) {
            EXPECT_EQ(Words()[c.First + (c.Single ? 0 : 2)], c.Single ? 0x1111 : 0x3333);
        }
        CloseModule();
    }
}

TEST_F(DravoEepromTest, EmptyBufferSlot_AnswersNotImplemented) {
    Open();
    State()->hw.eeprom.ops.read_buffer = nullptr;
    uint16_t data[2] = {};
    EXPECT_EQ(_KopDravoReadEepromBuffer16(Handle, 0, 2, data), KOP_NOT_IMPLEMENTED);
}

TEST_F(DravoEepromTest, ChecksumSlots_UpdateValidateCalculate) {
    Open();
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    const std::vector<uint16_t> image(Words().begin(), Words().end());
    EXPECT_EQ(Words()[0x3F], emu::DravoNvmChecksumTovik(image, kWords));
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_TRUE(_KopDravoIsEepromChecksumValid(Handle));
    Words()[0x3F] ^= 0x10;
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    uint16_t checksum = 0;
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_EEPROM_IMAGE_BAD);
    EXPECT_EQ(checksum, emu::DravoNvmChecksumTovik(image, kWords));
}

// The trial write puts 0xA5A5 in the EEPROM's last word; when the read back differs, the word the
// adapter had goes back all the same.
TEST_F(DravoEepromTest, ManualDetection_ReadBackDiffers_LastWordKeepsItsValue) {
    // The checksum is wrong (the stored settings fail) and the second read of the last word (the read
    // back after the marker) answers 0.
    Open("eerd_word_0x7FF=zero:1@1");
    Words()[kWords - 1] = 0x1357;
    EXPECT_EQ(KopManuallyDetectEeprom(Handle), KOP_SUCCESS);  // 8-bit addressing then works
    EXPECT_EQ(Words()[kWords - 1], 0x1357);
    EXPECT_TRUE(State()->eeprom_detected);
}

TEST_F(DravoEepromTest, SizeWordAndPointerWords) {
    Open();
    // Bits 8-11 carry log2(size) - 6; the other bits are word 0's.
    EXPECT_EQ(_KopDravoSizeWord(512, 0x1234), 0x1334);
    EXPECT_EQ(_KopDravoSizeWord(64, 0xFFFF), 0xF0FF);
    EXPECT_EQ(_KopDravoSizeWord(0, 0), 0xFA00);
    EXPECT_EQ(_KopDravoSizeWord(1, 0x0F00), 0xFA00);
    for (uint32_t word : {3u, 15u, 43u}) EXPECT_TRUE(KopIsShadowRamWordAPointer(Handle, word)) << word;
    for (uint32_t word : {2u, 16u, 42u}) EXPECT_FALSE(KopIsShadowRamWordAPointer(Handle, word)) << word;
    // On a flash-backed EEPROM the size word is neither updated nor checked.
    uint8_t changed = 7;
    EXPECT_EQ(_KopDravoUpdateEepromSizeWord(Handle, nullptr, 0, &changed), KOP_SUCCESS);
    EXPECT_EQ(changed, 7);
    EXPECT_EQ(_KopDravoVerifyEepromSizeWord(Handle), KOP_SUCCESS);
}

}  // namespace dravoeeprom_test
