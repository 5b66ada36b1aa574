// Writing and checking the flash of the Yelk (MAC id 70) and Frusk (MAC id 72) parts opened through
// module 0: the whole-image write and its flags, the comparison with an image (Frusk's with its
// secured module), module updates and
// the firmware handshake through the free area, and the shared image write. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_flash_modules.h"
#include "../adapters/module0/tamb_flash_update.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambyelk.h"
#include "koptime.h"
#include "support/tambadapter.h"

namespace tambflashupdate_test {

namespace {

// Device ids handed to Open, which turns them into a module function with TambFunctionOf. Both
// parts then share one set of helpers: the flash is reached through Model().Yelk even when the
// Frusk id is open.
constexpr uint16_t kYelkId = 0x0A24;
constexpr uint16_t kFruskId = 0x0A26;

// `bytes` of a counting pattern (never a blank dword) with little-endian words set.
std::vector<uint8_t> Image(uint32_t bytes, std::initializer_list<std::pair<uint32_t, uint16_t>> words) {
    // The pattern steps by 7 and repeats every 256 bytes. Words not listed hold pattern values,
    // not 0xFFFF: word 0x37 would read 0x0A03. A pointer that must be blank therefore has to be
    // listed.
    std::vector<uint8_t> image(bytes);
    for (uint32_t i = 0; i < bytes; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const auto& [word, value] : words) {
        // Keys are 16-bit word numbers, so {0x10, 0x8004} puts 0x04 at byte 0x20 and 0x80 at byte
        // 0x21. The index is not checked: the word must lie below bytes / 2.
        image[2 * word] = static_cast<uint8_t>(value);
        image[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    }
    return image;
}

// The model keeps two separate stores: NvmWords, set through Words, and the flash bytes behind
// Flash(). Setting one here does not change the other, so a test that needs both to agree has to
// fill both.
class TambFlashUpdateTest : public TambModuleTest {
protected:
    // The ASSERT inside only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. The 2048 EEPROM words make a 0x1000-byte shadow RAM bank, with 0x7FF
    // as the highest word number. `keys` is appended to the fixed settings.
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Keys = "eeprom_words=2048 fwsm=0x8000 flash_bytes=0x200000 " + keys,
                              .InitFlags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH,
                              .Function = TambFunctionOf(device)}),
                  KOP_SUCCESS);
        // No chip answers on the bit-banged pins: take the flash behind FLSW as identified.
        const auto bytes = static_cast<uint32_t>(Flash().Flash.size());
        // Taken from the model's array, so the size follows flash_bytes: 0x200000 here, one byte
        // less than the oversized image in the whole-image test.
        Handle->FlashInformation.FlashSize = bytes;
        Handle->FlashInformation.SerialFlashSize = bytes;
        Handle->FlashInformation.FlashId = 0xFAFA;
        State()->flash_identified = 1;
        _KopYelkInitFlashFunctions(Handle);
    }
    void Words(std::initializer_list<std::pair<uint32_t, uint16_t>> words) {
        for (const auto& [word, value] : words) Model().Adapter().NvmWords[word] = value;
    }
    uint16_t Word(uint32_t word) { return Model().Adapter().NvmWords[word]; }
    emu::EmuRegisterFlash& Flash() { return *Model().Yelk->Flash; }
    // std::equal has no end for the flash side, so at + size must stay within the flash array.
    bool FlashHolds(uint32_t at, const uint8_t* data, uint32_t size) {
        return std::equal(data, data + size, Flash().Flash.begin() + at);
    }
};

}  // namespace

TEST_F(TambFlashUpdateTest, WholeImageWriteErasesUnlessToldAndRefusesToKeepMacAddresses) {
    const struct {
        const char* name;
        uint32_t flags;
        uint32_t length;
        uint32_t status;
        bool written, erased;
    } cases[] = {
        {"erase and write", KOP_TAMB_IMAGE_OVERWRITE_MACS, 0x3000, KOP_SUCCESS, true, true},
        {"no erase", KOP_TAMB_IMAGE_OVERWRITE_MACS | KOP_TAMB_IMAGE_NO_ERASE, 0x3000, KOP_SUCCESS, true, false},
        {"keeping MAC addresses", 0, 0x3000, KOP_NOT_IMPLEMENTED, false, false},
        {"empty image", KOP_TAMB_IMAGE_OVERWRITE_MACS, 0, KOP_FLASH_IMAGE_BAD, false, false},
        {"image larger than the flash", KOP_TAMB_IMAGE_OVERWRITE_MACS, 0x200001, KOP_FLASH_IMAGE_BAD, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
        // The buffer is at least 0x3000 bytes even for the empty image, because the comparison
        // below reads that many whatever length was passed to the write.
        std::vector<uint8_t> image = Image(std::max<uint32_t>(c.length, 0x3000), {});
        // Blank where the image goes, so that a write without erase can land.
        std::fill(Flash().Flash.begin(), Flash().Flash.begin() + 0x3000, 0xFF);
        // A marker far behind the 0x3000 image bytes. It turns to 0xFF only when the erase covers
        // more than the sectors being written, which tells a whole-chip erase from a local one.
        Flash().Flash[0x150000] = 0x12;
        EXPECT_EQ(_KopYelkWriteFlashImageEx(Handle, image.data(), c.length, c.flags, nullptr), c.status);
        EXPECT_EQ(FlashHolds(0, image.data(), 0x3000), c.written);
        EXPECT_EQ(Flash().Flash[0x150000], c.erased ? 0xFF : 0x12);
        CloseModule();
    }
    // The table's whole-image write overwrites the MAC addresses.
    ASSERT_NO_FATAL_FAILURE(Open(kFruskId));
    // This call takes no flags. With flags 0 the extended write above answers KOP_NOT_IMPLEMENTED,
    // so success here depends on the overwrite flag being supplied on the way.
    std::vector<uint8_t> image = Image(0x2000, {});
    EXPECT_EQ(KopWriteFlashImage(Handle, image.data(), 0x2000, nullptr), KOP_SUCCESS);
    EXPECT_TRUE(FlashHolds(0, image.data(), 0x2000));
}

// Flash and image agree: bank 0 valid, option ROM 0x2000-0x3FFF, firmware at 0x4000 (4 KB), free
// area at 0x5000. The shadow RAM's block pointer P (word 0x2F) names bytes 0x200-0x5FF.
class TambFlashVerifyTest : public TambFlashUpdateTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
        // Pointers with bit 15 set count 4 KB units: 0x8004 is 4 x 0x1000 = 0x4000. With the bit
        // clear they count words: 0x100 in word 0x2F is byte 0x200. Word 0x12 is set in the image
        // and its flash copy only, not in the adapter's words.
        image_ = Image(0x6000,
                       {{0x10, 0x8004}, {0x12, 0x4000}, {0x2F, 0x100}, {0x37, 0xFFFF}, {0x40, 0x8005}, {0x41, 1}});
        std::copy(image_.begin(), image_.end(), Flash().Flash.begin());
        // The same pointers again for the adapter's own words, which the copy into the flash array
        // does not reach.
        Words({{0x10, 0x8004}, {0x2F, 0x100}, {0x37, 0xFFFF}, {0x40, 0x8005}, {0x41, 1}});
    }
    std::vector<uint8_t> image_;
};

TEST_F(TambFlashVerifyTest, StopsAtTheFirstDifferenceAndNamesItsFlashOffset) {
    // A difference in the shadow RAM answers KOP_FLASH_READ_FAILED, one in a module answers 1.
    // Bytes 0x5FF and 0x600 are the last inside and the first behind the skipped block, so they
    // pin its end. Byte 0x20 is word 0x10, the firmware pointer, which may differ between flash
    // and image.
    const struct {
        const char* name;
        // Flash offsets to alter. Rows with two offsets show the order of comparison: only the
        // first is reported, as with 0x3000 in the option ROM before 0x4800 in the firmware.
        std::vector<uint32_t> changed;
        uint32_t status, failed;
    } cases[] = {
        {"equal", {}, KOP_SUCCESS, ~0u},
        {"shadow RAM", {0x100, 0x3000}, KOP_FLASH_READ_FAILED, 0x100},
        {"a skipped pointer word", {0x20}, KOP_SUCCESS, ~0u},
        {"inside the block P names", {0x5FF}, KOP_SUCCESS, ~0u},
        {"just behind that block", {0x600}, KOP_FLASH_READ_FAILED, 0x600},
        {"bank 1", {0x1100}, KOP_SUCCESS, ~0u},
        {"option ROM before firmware", {0x3000, 0x4800}, 1, 0x3000},
        {"firmware", {0x4800}, 1, 0x4800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // XOR with 0x5A always changes the byte, and repeating it at the end of the loop restores
        // it, so one opened module serves all cases.
        for (uint32_t at : c.changed) Flash().Flash[at] ^= 0x5A;
        // ~0u is no offset in this flash. Finding it afterwards proves that a successful
        // comparison leaves the output alone.
        uint32_t failed = ~0u;
        EXPECT_EQ(KopVerifyFlash(Handle, 0, image_.data(), static_cast<uint32_t>(image_.size()), &failed, nullptr),
                  c.status);
        EXPECT_EQ(failed, c.failed);
        uint32_t nvm_failed = ~0u;
        // The Yelk routine called directly must agree with the general entry point. It has its own
        // output variable, so a value left by the first call cannot hide a missing one.
        EXPECT_EQ(_KopVerifyNvmYelk(Handle, image_.data(), static_cast<uint32_t>(image_.size()), nullptr, &nvm_failed,
                                    nullptr),
                  c.status);
        EXPECT_EQ(nvm_failed, c.failed);
        for (uint32_t at : c.changed) Flash().Flash[at] ^= 0x5A;
    }
}

TEST_F(TambFlashVerifyTest, RefusesImagesThatDoNotHoldWhatTheyPointAt) {
    uint32_t failed = 0;
    // 0x1000 bytes hold just bank 0, while its firmware pointer 0x8004 names 0x4000, so the image
    // is refused.
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image_.data(), 0x1000, &failed, nullptr), KOP_FLASH_IMAGE_BAD)
        << "firmware behind the image's end";
    // Only the adapter's word goes blank; image and flash array still hold 0x8005. The pointer is
    // thus read from the adapter. The value reported below is the word number 0x40, not the byte
    // offset 0x80.
    Words({{0x40, 0xFFFF}});
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image_.data(), static_cast<uint32_t>(image_.size()), &failed, nullptr),
              KOP_FLASH_READ_FAILED);
    EXPECT_EQ(failed, 0x40u) << "a blank free-area pointer";
}

// Frusk: flash and image agree; no option ROM, so the secured module is 0x7B000 bytes, its pointer
// in word 0x7F0 (word 0x4A is empty) names 0x20000 in both.
class TambFruskVerifyTest : public TambFlashUpdateTest {
protected:
    // The image ends at 0x20000 + 0x7B000 = 0x9B000. Words 0x10 and 0x40 name 0x100000, beyond
    // that end, and the comparison still succeeds: on Frusk the firmware they point at is not
    // compared.
    static constexpr uint32_t kSecured = 0x20000, kSecuredSize = 0x7B000;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Open(kFruskId));
        image_ = Image(kSecured + kSecuredSize, {{0x10, 0x8100},
                                                {0x12, 0x4000},
                                                {0x2F, 0xFFFF},
                                                {0x37, 0xFFFF},
                                                {0x40, 0x8100},
                                                {0x41, 0x10},
                                                {0x4A, 0xFFFF},
                                                {0x7F0, 0x8020}});
        std::copy(image_.begin(), image_.end(), Flash().Flash.begin());
        Words({{0x10, 0x8100}, {0x2F, 0xFFFF}, {0x37, 0xFFFF}, {0x40, 0x8100}, {0x41, 0x10}, {0x4A, 0xFFFF},
               {0x7F0, 0x8020}});
    }
    uint32_t Verify(uint32_t* failed) {
        return KopVerifyFlash(Handle, 0, image_.data(), static_cast<uint32_t>(image_.size()), failed, nullptr);
    }
    std::vector<uint8_t> image_;
};

TEST_F(TambFruskVerifyTest, ComparesTheShadowRamAndTheSecuredModuleUpToTheFirstDifference) {
    // Word 0x2F is blank here, so byte 0x200, skipped in the Yelk fixture, is compared. Word 0x50
    // (byte 0xA0) is passed over, which the second row shows by reporting 0x20100 instead. The odd
    // offset 0x20101 shows that the exact byte is named, not its dword.
    const struct {
        const char* name;
        std::vector<uint32_t> changed;
        uint32_t status, failed;
    } cases[] = {
        {"shadow RAM", {0x200, 0x30000}, KOP_FLASH_READ_FAILED, 0x200},
        {"a word only Frusk skips", {2 * 0x50, 0x20100}, 1, 0x20100},
        {"secured module", {0x20101, 0x40000}, 1, 0x20101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t at : c.changed) Flash().Flash[at] ^= 0x5A;
        uint32_t failed = ~0u;
        EXPECT_EQ(Verify(&failed), c.status);
        EXPECT_EQ(failed, c.failed);
        for (uint32_t at : c.changed) Flash().Flash[at] ^= 0x5A;
    }
}

// The whole secured module equal (what lies outside it, like an option ROM area, is not compared).
TEST_F(TambFruskVerifyTest, EqualFlashAnswersZeroAfterTheWholeSecuredModule) {
    Flash().Flash[0x2000] ^= 0x5A;
    std::vector<uint8_t> seen;
    // The progress callback is a lambda without captures, so it cannot reach the local `seen`. A
    // static pointer can be used without capture; it is assigned separately because a static
    // initializer runs only once.
    static std::vector<uint8_t>* progress_log = nullptr;
    progress_log = &seen;
    uint32_t failed = ~0u;
    EXPECT_EQ(KopVerifyFlash(Handle, 0, image_.data(), static_cast<uint32_t>(image_.size()), &failed,
                             [](uint8_t percent) { progress_log->push_back(percent); }),
              KOP_SUCCESS);
    EXPECT_EQ(failed, ~0u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
}

// An image whose secured module has the other size is not compared; a flash without the module's
// pointer cannot be.
TEST_F(TambFruskVerifyTest, AnotherSecuredSizeIsSkippedAndABlankPointerRefused) {
    // This difference lies inside the secured module and would be reported if the module were
    // compared. Success with `failed` untouched therefore proves the skip.
    Flash().Flash[0x30000] ^= 0x5A;
    // Byte 0x94 is the low half of word 0x4A, which becomes 0x8010. Any option ROM pointer there
    // changes the expected size from 0x7B000 to 0xFB000, so the sizes no longer match.
    image_[2 * 0x4A] = 0x10;  // the image has an option ROM: 0xFB000 bytes of secured module
    image_[2 * 0x4A + 1] = 0x80;
    uint32_t failed = ~0u;
    EXPECT_EQ(Verify(&failed), KOP_SUCCESS);
    EXPECT_EQ(failed, ~0u);
    // With word 0x4A blank again the sizes agree, so the comparison gets as far as needing the
    // adapter's pointer in word 0x7F0, which is then blank.
    image_[2 * 0x4A] = 0xFF;
    image_[2 * 0x4A + 1] = 0xFF;
    Words({{0x7F0, 0xFFFF}});
    EXPECT_EQ(Verify(&failed), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

// The running firmware at 0x10000 (4 KB), the free area at 0x20000.
TEST_F(TambFlashUpdateTest, FirmwareGoesToTheFreeAreaAndWaitsForTheController) {
    // The 4.9 s and 5.3 s rows bracket the authentication timeout. `written` is true even for
    // failed authentication, since the data must be in the flash before the controller can judge
    // it; an unfinished earlier update is refused before anything is written.
    const struct {
        const char* name;
        std::string keys;
        bool dump_failed;
        uint32_t status;
        bool written;
        // Defaults to false so that the other rows can leave it out.
        bool blank = false;
    } cases[] = {
        {"authenticated", "", false, KOP_SUCCESS, true},
        {"nothing the controller can check", "", false, KOP_FLASHIMAGE_AUTHENTICATION_FAILED, true, true},
        {"previous update unfinished", "fw_update=failed", false, KOP_CURRENT_FIRMWARE_AUTHENTICATION_FAILED_TRY,
         false},
        {"previous EEPROM dump failed", "flash_update=never", true, KOP_CURRENT_FIRMWARE_AUTHENTICATION_FAILED_TRY,
         false},
        {"authentication never ends", "fw_auth=never", false, KOP_FIRMWARE_AUTHENTICATION_TIMEOUT, true},
        {"authentication ends after 4.9 s", "fw_auth_ms=4900", false, KOP_SUCCESS, true},
        {"authentication ends after 5.3 s", "fw_auth_ms=5300", false, KOP_FIRMWARE_AUTHENTICATION_TIMEOUT, true},
        {"bad image", "fw_auth=bad", false, KOP_FLASHIMAGE_AUTHENTICATION_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId, c.keys));
        Words({{0x10, 0x8010}, {0x40, 0x8020}, {0x41, 1}});
        if (c.dump_failed) {
            // Done before the update call, because the failed dump must already be pending when
            // the update looks for it.
            ASSERT_EQ(KopWriteMacRegister32(Handle, 0x10, 1u << 23), KOP_SUCCESS);
        }
        std::vector<uint8_t> firmware = Image(0x1000, {});
        if (c.blank) std::fill(firmware.begin(), firmware.end(), 0xFF);
        EXPECT_EQ(KopUpdateFlashModule(Handle, 21, firmware.data(), 0x1000), c.status);
        EXPECT_EQ(FlashHolds(0x20000, firmware.data(), 0x1000), c.written);
        // Counts the requests that reached the controller: one even when it rejects the firmware
        // or never finishes, none when the update stops earlier.
        EXPECT_EQ(Model().Yelk->FwUpdates, c.written ? 1u : 0u);
        CloseModule();
    }
}

TEST_F(TambFlashUpdateTest, PartialModuleUpdateKeepsTheRestOfTheModule) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
    Words({{0x10, 0x8010}, {0x40, 0x8020}, {0x41, 1}});
    for (uint32_t i = 0; i < 0x40; ++i) Flash().Flash[0x2000 + i] = static_cast<uint8_t>(0xA0 + i);
    // Copied before any update, as the flash array itself changes below.
    const std::vector<uint8_t> before(Flash().Flash.begin() + 0x2000, Flash().Flash.begin() + 0x2040);
    std::vector<uint8_t> data(0x20, 0x33);
    // The data must reach past the offset it is placed at.
    EXPECT_EQ(_KopYelkUpdateFlashModule(Handle, 7, 0x40, data.data(), 0x20), 1u);
    EXPECT_TRUE(FlashHolds(0x2000, before.data(), 0x40));
    EXPECT_EQ(_KopYelkUpdateFlashModule(Handle, 7, 0x10, data.data(), 0x20), KOP_SUCCESS);
    EXPECT_TRUE(FlashHolds(0x2000, before.data(), 0x10));
    EXPECT_TRUE(FlashHolds(0x2010, data.data(), 0x20));
    EXPECT_TRUE(FlashHolds(0x2030, before.data() + 0x30, 0x10)) << "the rest of the erased sector written back";
    EXPECT_EQ(_KopYelkUpdateFlashModule(Handle, 37, 0, data.data(), 0x20), 1u) << "no secured module on Yelk";
}

// Image: shadow RAM bank 0, option ROM 0x2000-0x3FFF, firmware 4 KB at 0x4000, free area from
// 0x5000. Flash: firmware running at 0x10000, free area at 0x20000.
TEST_F(TambFlashUpdateTest, SharedImageMovesTheFirmwareAndKeepsTheNewFreeAreaWords) {
    // The two rows differ in both flags at once: the second keeps the option ROM and, by leaving
    // out the overwrite flag, the MAC words too.
    const struct {
        const char* name;
        uint32_t flags;
        bool rom_written, image_macs;
    } cases[] = {
        {"whole", KOP_TAMB_IMAGE_OVERWRITE_MACS, true, true},
        {"option ROM left alone, MAC addresses kept", KOP_TAMB_IMAGE_KEEP_OPTION_ROM, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
        // Word 0x0 belongs to the MAC address and differs from the image's 0x2200, so its final
        // value shows which side won.
        Words({{0x0, 0x1100}, {0x10, 0x8010}, {0x40, 0x8020}, {0x41, 1}});
        std::vector<uint8_t> image =
            Image(0x6000, {{0x0, 0x2200}, {0x10, 0x8004}, {0x12, 0x4000}, {0x40, 0x8005}, {0x41, 1}, {0x100, 0x1234}});
        std::vector<uint8_t> seen;
        static std::vector<uint8_t>* progress_log = nullptr;
        // `seen` is new in each round, so the static pointer has to be set again or it would point
        // at a destroyed vector.
        progress_log = &seen;
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), c.flags,
                                             [](uint8_t percent) { progress_log->push_back(percent); }),
                  KOP_SUCCESS);
        EXPECT_TRUE(FlashHolds(0x4000, image.data() + 0x4000, 0x1000)) << "firmware at the free start";
        EXPECT_EQ(FlashHolds(0x2000, image.data() + 0x2000, 0x2000), c.rom_written);
        // The old value was 0x8020. The new one is 0x5000, the end of the 4 KB firmware written at
        // 0x4000.
        EXPECT_EQ(Word(0x40), 0x8005) << "free area behind the new firmware";
        EXPECT_EQ(Word(0x41), 1);
        EXPECT_EQ(Word(0x100), 0x1234);
        EXPECT_EQ(Word(0x0), c.image_macs ? 0x2200 : 0x1100);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        CloseModule();
    }
}

TEST_F(TambFlashUpdateTest, NewFirmwareThatDoesNotFitBelowTheRunningOneGoesBehindIt) {
    // Free start 0x4000, running firmware at 0x5000: 8 KB do not fit between them.
    const struct {
        const char* name;
        // Counts 4 KB units from the running firmware at 0x5000. 2 gives 0x5000 + 0x2000 = 0x7000,
        // which fits; 0x1FF gives 0x204000, beyond the 0x200000-byte flash.
        uint32_t flash_area;  // word 0x41 of the flash
        uint32_t status;
        // Expected word 0x40. After success the free area starts at 0x4000 and its two units end
        // at 0x6000, below the new firmware at 0x7000. On failure the old 0x8020 must remain.
        uint16_t pointer;
    } cases[] = {
        {"behind the running firmware's area", 2, KOP_SUCCESS, 0x8004},
        {"past the flash's end", 0x1FF, KOP_FLASH_DEVICE_TOO_SMALL_IMAGE, 0x8020},
        {"corrupted area size", 0xFFFF, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0x8020},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
        Words({{0x10, 0x8005}, {0x40, 0x8020}, {0x41, static_cast<uint16_t>(c.flash_area)}});
        std::vector<uint8_t> image =
            Image(0x7000, {{0x10, 0x8004}, {0x12, 0x4000}, {0x40, 0x8006}, {0x41, 2}, {0x2029, 0}});
        EXPECT_EQ(_KopYelkWriteProtectedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()),
                                                     KOP_TAMB_IMAGE_KEEP_OPTION_ROM, nullptr),
                  c.status);
        if (c.status == KOP_SUCCESS) {
            EXPECT_TRUE(FlashHolds(0x7000, image.data() + 0x4000, 0x2000)) << "behind 0x5000 + 2 x 4 KB";
            EXPECT_EQ(Word(0x41), 2);
        }
        EXPECT_EQ(Word(0x40), c.pointer);
        CloseModule();
    }
}

TEST_F(TambFlashUpdateTest, FruskSecuredModuleGoesToTheFreeAreaAndMustKeepItsSize) {
    ASSERT_NO_FATAL_FAILURE(Open(kFruskId));
    // No option ROM in the flash: a 0x7B000-byte secured module; the free area at 0x180000.
    Words({{0x10, 0x8100}, {0x40, 0x8180}, {0x41, 0x10}, {0x4A, 0xFFFF}, {0x7F0, 0x81C0}});
    std::vector<uint8_t> secured = Image(0x1000, {});
    // Module 37 is the secured module. Its data goes to the free area named by word 0x40 (0x180 x
    // 0x1000), not over the current copy that word 0x7F0 points to.
    EXPECT_EQ(_KopFruskUpdateFlashModule(Handle, 37, 0, secured.data(), 0x1000), KOP_SUCCESS);
    EXPECT_TRUE(FlashHolds(0x180000, secured.data(), 0x1000));
    EXPECT_EQ(Model().Yelk->FwUpdates, 1u);

    // An image with an option ROM carries a 0xFB000-byte secured module: refused before writing.
    std::vector<uint8_t> image = Image(0x2000, {{0x12, 0x4000}, {0x4A, 0x8010}});
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), 0x2000, KOP_TAMB_IMAGE_OVERWRITE_MACS, nullptr),
              KOP_FLASH_INDEX_BAD_OUT_RANGE);
    // Still the one request from the module update above, so the refused image never reached the
    // controller; the free-area pointer is unchanged as well.
    EXPECT_EQ(Model().Yelk->FwUpdates, 1u);
    EXPECT_EQ(Word(0x40), 0x8180);
}

}  // namespace tambflashupdate_test
