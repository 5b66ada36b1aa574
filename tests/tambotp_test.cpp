// The Yelk group's iNVM as the access layer's OTP, opened through module 0 on the emulated port:
// its geometry, 32-bit reads and programming through KopReadOtp32 and KopWriteOtp32, the lock bits
// and their 8-byte groups, and the image written into the shadow RAM. Every wait is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_otp.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"

namespace tambotp_test {

namespace {

constexpr uint16_t kYelk = 0x0A24;  // MAC id 70

// Each test opens the part through module 0 and then works on two sides at once: the Kop calls on
// Handle, and the model's own arrays, which show what reached the part. Kop calls take byte
// offsets while the arrays are indexed by unit, so offset 40 is Invm()[10] and Locks()[5].
class TambOtpTest : public TambModuleTest {
protected:
    // Opens the part for its EEPROM as a caller does: the OTP is what the open left.
    void Open(const std::string& keys = "", uint16_t device = kYelk) {
        // A failed ASSERT here leaves just this helper, so callers wrap Open in
        // ASSERT_NO_FATAL_FAILURE; without it a test would go on without an open adapter.
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = KOP_TAMB_INIT_EEPROM, .Function = TambFunctionOf(device)}),
                  KOP_SUCCESS);
    }
    // Writes through these pointers go straight into the model, past programming and lock checks,
    // so a test can plant contents that the Kop calls would refuse to write.
    uint32_t* Invm() { return Model().Yelk->Invm; }
    uint32_t* Locks() { return Model().Yelk->Locks; }
};

// The open detects the OTP of MAC ids 70 to 72 itself.
TEST_F(TambOtpTest, GeometryIs64WordsOf4BytesWithALockBitPer8) {
    for (const uint16_t device : {kYelk, uint16_t{0x0A25}, uint16_t{0x0A26}}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open("", device));
        uint32_t size = 0;
        ASSERT_EQ(KopGetOtpSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, 256u);
        EXPECT_EQ(Handle->OtpInformation.WordsPerLockBit, 2);
        EXPECT_EQ(Handle->OtpInformation.OneBitWriteTimeoutUs, 10u);
        uint32_t value = 0;
        // Byte offset 4 is the second 4-byte word. Offset 256 is the first one past the 256 bytes
        // reported and has to be refused.
        ASSERT_EQ(KopReadOtp32(Handle, 4, &value), KOP_SUCCESS);
        EXPECT_EQ(value, Invm()[1]);
        EXPECT_EQ(KopReadOtp32(Handle, 256, &value), KOP_INVALID_PARAMETER);
        CloseModule();
    }
}

// The iNVM's version: major (two digits), minor and image type from the records read from the end.
TEST_F(TambOtpTest, VersionTextFromTheIntegratedMemory) {
    struct Case {
        const char* Name;
        uint32_t Dword61;
        const char* Text;
    };
    // The version starts at bit 3 and the image type at bit 23. The expected texts fit each major
    // nibble being printed as its own decimal number: 0x12 gives "12", but 0x2A gives "2" and
    // "10", hence "210".
    const Case cases[] = {
        {"version 0x12.3, image type 5", 5u << 23 | 0x123u << 3, "12.3-5"},
        {"version 0x2A.9, image type 0", 0x2A9u << 3, "210.9-0"},
        {"no version record", 0, "00.0-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open());
        // The record is planted after the open, so the version call has to read the iNVM itself.
        Invm()[61] = c.Dword61;
        char text[64] = "old";
        EXPECT_EQ(KopGetOtpVersion(Handle, text), KOP_SUCCESS);
        EXPECT_STREQ(text, c.Text);
        CloseModule();
    }
}

// A flashless part: an OTP write goes on into the shadow RAM, and there is no EEPROM version.
TEST_F(TambOtpTest, FlashlessPartWritesTheOtpIntoTheShadowRam) {
    for (const uint16_t device : {kYelk, uint16_t{0x0A25}}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open("flashless=1 eeprom_words=2048", device));
        // Programming can set bits but not clear them, so contents left here could clash with the
        // image.
        std::fill(std::begin(Model().Yelk->Invm), std::end(Model().Yelk->Invm), 0u);  // a blank iNVM
        std::vector<uint16_t>& words = Model().Adapter().NvmWords;
        // The 8-byte image fills words 0 to 3. Word 10 lies beyond it and gets a value, so that
        // its clearing can be seen.
        words[10] = 0x5555;
        uint8_t image[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        uint32_t length = sizeof(image);
        ASSERT_EQ(KopWriteOtp(Handle, image, &length, nullptr, nullptr), KOP_SUCCESS);
        // Bytes go in low end first: 11 22 33 44 becomes dword 0x44332211 in the iNVM and word
        // 0x2211 in the shadow RAM.
        EXPECT_EQ(Invm()[0], 0x44332211u);
        EXPECT_EQ(words[0], 0x2211);
        EXPECT_EQ(words[3], 0x8877);
        EXPECT_EQ(words[10], 0) << "the rest of the shadow RAM is cleared";
        char text[64] = {};
        EXPECT_EQ(KopGetEepromVersion(Handle, text), KOP_NOT_IMPLEMENTED);
        CloseModule();
    }
    // With a flash the OTP write stays in the OTP.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048"));
    std::fill(std::begin(Model().Yelk->Invm), std::end(Model().Yelk->Invm), 0u);
    const std::vector<uint16_t> before = Model().Adapter().NvmWords;
    uint8_t image[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t length = sizeof(image);
    ASSERT_EQ(KopWriteOtp(Handle, image, &length, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().Adapter().NvmWords, before);
}

TEST_F(TambOtpTest, WritesProgramOnlyNewBits) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Invm()[10] = 0x00F0;
    struct Case {
        const char* name;
        uint32_t value;
        uint32_t status;
        uint32_t after;
    };
    // The rows build on each other and must keep their order: the second leaves 0x0FF0, and the
    // third then fails because 0x0F00 would need bits 4 to 7 cleared.
    const Case cases[] = {
        {"the value held: nothing programmed", 0x00F0, KOP_SUCCESS, 0x00F0},
        {"new bits", 0x0FF0, KOP_SUCCESS, 0x0FF0},
        {"a bit to clear", 0x0F00, KOP_OTP_CANT_UPDATED, 0x0FF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t lost = Model().Yelk->InvmWritesLost;
        EXPECT_EQ(KopWriteOtp32(Handle, 40, c.value), c.status);
        EXPECT_EQ(Invm()[10], c.after);
        EXPECT_EQ(Model().Yelk->InvmWritesLost, lost);
        EXPECT_FALSE(Model().Yelk->Programming) << "the key is cleared";
    }
}

TEST_F(TambOtpTest, ProgrammingThatNeverGetsReadyFailsAndClearsTheKey) {
    ASSERT_NO_FATAL_FAILURE(Open("invm_ready=never"));
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(KopWriteOtp32(Handle, 40, 0x1), KOP_OTP_ACCESS_FAILED);
    EXPECT_EQ(Invm()[10], 0u);
    EXPECT_FALSE(Model().Yelk->Programming);
    // One wait is 384 us, which leaves 16 us for everything else; a second wait would end at 768
    // us and break the bound.
    EXPECT_LE(Host->host().NowNanoseconds() - before, 400'000u) << "one wait of a tenth of 3,840 us";
}

TEST_F(TambOtpTest, ALockedPairIsNotProgrammed) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Locks()[5] = 1;  // offsets 40 to 47
    // Offset 44 is the second word of the locked pair, so one lock bit has to stop both words.
    // Offset 48 belongs to lock bit 6 and still programs.
    EXPECT_EQ(KopWriteOtp32(Handle, 44, 0x1), KOP_OTP_ACCESS_FAILED);
    EXPECT_EQ(Invm()[11], 0u);
    EXPECT_EQ(KopWriteOtp32(Handle, 48, 0x1), KOP_SUCCESS);
    EXPECT_EQ(Invm()[12], 1u);
}

TEST_F(TambOtpTest, LockBitsCoverEightByteGroups) {
    ASSERT_NO_FATAL_FAILURE(Open());
    struct Case {
        uint32_t offset;
        uint32_t index;
    };
    // The index is the offset divided by 8, rounded down, so offsets need no alignment: 100 / 8
    // gives 12, and 255 gives 31, the last lock bit.
    for (const Case c : {Case{0, 0}, Case{7, 0}, Case{8, 1}, Case{100, 12}, Case{255, 31}}) {
        SCOPED_TRACE(c.offset);
        // Offsets 0 and 7 share lock bit 0, and a set bit can't be cleared through the Kop call,
        // so the model is reset by hand.
        Model().Yelk->Locks[c.index] = 0;
        uint8_t lock = 0xFF;
        ASSERT_EQ(KopGetOtpLockBit(Handle, c.offset, &lock), KOP_SUCCESS);
        EXPECT_EQ(lock, 0);
        ASSERT_EQ(KopSetOtpLockBit(Handle, c.offset, 1), KOP_SUCCESS);
        EXPECT_EQ(Locks()[c.index], 1u);
        ASSERT_EQ(KopGetOtpLockBit(Handle, c.offset, &lock), KOP_SUCCESS);
        EXPECT_EQ(lock, 1);
        EXPECT_EQ(KopSetOtpLockBit(Handle, c.offset, 0), KOP_OTP_CANT_UPDATED);
    }
    uint8_t lock = 0;
    EXPECT_EQ(KopGetOtpLockBit(Handle, 256, &lock), KOP_INVALID_PARAMETER);
}

TEST_F(TambOtpTest, ImageFillsTheShadowRam) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048"));
    // 4,098 bytes are 2,049 words, one more than the shadow RAM holds. That length must be refused
    // before the first word is written.
    std::vector<uint8_t> image(4098);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3);
    const std::vector<uint16_t>& words = Model().Adapter().NvmWords;
    const std::vector<uint16_t> before = words;
    EXPECT_EQ(_KopYelkWriteOtpToShadowRam(Handle, image.data(), 4098), KOP_INVALID_PARAMETER);
    EXPECT_EQ(words, before);
    ASSERT_EQ(_KopYelkWriteOtpToShadowRam(Handle, image.data(), 4096), KOP_SUCCESS);
    EXPECT_EQ(words[0], image[0] | image[1] << 8);
    EXPECT_EQ(words[2047], image[4094] | image[4095] << 8);
    // Five bytes give words 0 and 1. Word 2 still holds 0x0F0C from the full image, so reading 0
    // there proves the clearing.
    ASSERT_EQ(_KopYelkWriteOtpToShadowRam(Handle, image.data(), 5), KOP_SUCCESS);
    EXPECT_EQ(words[1], image[2] | image[3] << 8);
    EXPECT_EQ(words[2], 0) << "the odd last byte is left out, the rest cleared";
}

TEST_F(TambOtpTest, ShadowRamWordNeverDoneIsAFailure) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=2048 srwr_fault=never@3"));
    uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(_KopYelkWriteOtpToShadowRam(Handle, image, sizeof(image)), KOP_ADAPTER_HANDLE_INVALID);
}

}  // namespace

}  // namespace tambotp_test
