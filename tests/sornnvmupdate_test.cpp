// The switch chip's NVM updates on the emulated chip's SPI flash: module updates with the bank
// switch, shared-image and whole-image programming, image validation and verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_nvm.h"
#include "devices/sorn/sornimage.h"
#include "kop.h"
#include "support/sornmodule.h"

namespace sornnvmupdate_test {

using emu::SornBuildNvmImage;
using emu::SornImageChecksum;
using emu::SornImageDamage;
using emu::SornImageOptions;

// Runs the driver's module updates, shared and whole-image writes, validation and verification,
// then judges them by the bytes left in the emulated flash. A test normally builds one image for
// the device and a second one with a different seed, MAC base and ETrack, so that each byte range
// shows which of the two it came from. The progress callbacks receive nothing but a percentage, so
// what they record or act on lives in function-local statics shared by the tests. Those have to be
// cleared or reset around use, which SetUp and the tests do.
std::vector<uint8_t>& Progress() {
    static std::vector<uint8_t> progress;
    return progress;
}
void RecordProgress(uint8_t percent) { Progress().push_back(percent); }

// The chip whose SPI engine sticks (busy) once module 24 is written (progress 40): the next flash
// access of the write fails.
emu::EmuSornSpi*& FailingEngine() {
    // The pointer is borrowed from the model's chip and not owned. The accessor returns a
    // reference so that a test can arm it and set it back to null.
    static emu::EmuSornSpi* engine = nullptr;
    return engine;
}
// Progress 40 arrives after module 24 and before module 25, so the fault strikes between two
// modules. With no engine armed the callback does nothing.
void FailAfterModule24(uint8_t percent) {
    if (percent == 40 && FailingEngine() != nullptr) FailingEngine()->StuckFault = emu::EmuFaultOnce(1);
}

// An image of the update: other contents, other MAC records and ETrack than the flash's.
SornImageOptions NewImageOptions() {
    SornImageOptions options;
    options.Seed = 0x33;
    options.MacBase = 0x7A4E51BB0000ULL;
    options.ETrack = 0x80000E20;
    return options;
}

class SornNvmUpdateTest : public SornModuleTest {
protected:
    // The list is static and outlives a test, so entries of an earlier one would otherwise show up
    // in the comparison.
    void SetUp() override { Progress().clear(); }
    // The image replaces the flash contents after the open, and everything beyond it reads as
    // erased.
    void OpenWith(const std::vector<uint8_t>& image) {
        ASSERT_EQ(OpenPf("", KOP_INIT_FLASH), KOP_SUCCESS);
        Flash().Assign(Flash().size(), 0xFF);
        Flash().WriteRange(0, image);
    }
    emu::EmuSpiFlash& Chip() { return *Model().Chip().Spi->Flash; }
    emu::EmuFlashBytes& Flash() { return Chip().Memory; }
    std::vector<uint8_t> Bytes(uint32_t at, uint32_t count) { return Flash().ReadRange(at, count); }
    std::vector<uint8_t> FlashImage() { return Bytes(0, 0x5000); }
    void SharedImageWrite(bool bank_b_active, uint32_t flags = 0);
    // Computes the sums from the flash bytes with the emulator's helper, so the result does not
    // depend on the driver's own KopValidateEepromChecksum. Both halves of each word are read low
    // byte first.
    bool ChecksumsHold() {
        const std::vector<uint8_t> now = FlashImage();
        return (now[126] | now[127] << 8) == SornImageChecksum(now, 23) &&
               (now[0x1000 + 4094] | now[0x1000 + 4095] << 8) == SornImageChecksum(now, 24) &&
               (now[0x2004] | now[0x2005] << 8) == SornImageChecksum(now, 25);
    }
};

TEST_F(SornNvmUpdateTest, PartialUpdateMergesIntoTheWholeModule) {
    OpenWith(SornBuildNvmImage({}));
    std::vector<uint8_t> expected = Bytes(0x1000, 4096);
    const std::vector<uint8_t> data(50, 0x42);
    // Bytes 100 to 149 change; the rest of module 24 has to survive, although the update covers a
    // fraction of it.
    std::copy(data.begin(), data.end(), expected.begin() + 100);
    EXPECT_EQ(_KopSornUpdateFlashModule(Handle, 24, 100, const_cast<uint8_t*>(data.data()), 50), KOP_SUCCESS);
    std::vector<uint8_t> now = Bytes(0x1000, 4096);
    // The last two bytes are left out because they hold module 24's checksum, which the update
    // refreshes.
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 4094, expected.begin()));
    EXPECT_TRUE(ChecksumsHold());
    // Offset and length must stay inside the module.
    EXPECT_EQ(_KopSornUpdateFlashModule(Handle, 24, 4096 - 49, const_cast<uint8_t*>(data.data()), 50),
              KOP_FLASH_IMAGE_BAD);
    // The offset may not equal the module's size, even for a single byte. The case above it ends
    // at 4047 + 50 = 4097, one byte too far.
    EXPECT_EQ(_KopSornUpdateFlashModule(Handle, 24, 4096, const_cast<uint8_t*>(data.data()), 1), KOP_FLASH_IMAGE_BAD);
    // An unsupported module gets a different status from a range that does not fit.
    EXPECT_EQ(_KopSornUpdateFlashModule(Handle, 28, 0, const_cast<uint8_t*>(data.data()), 1), KOP_INVALID_PARAMETER);
}

TEST_F(SornNvmUpdateTest, BaseModuleUpdateKeepsTheFlashsMap) {
    SornImageOptions flash_options;
    flash_options.BankBActive = true;
    // An extra bit beside the bank flag on the device shows later that only bit 0 of byte 11 is
    // carried over from the flash.
    flash_options.BankFlagOtherBits = 0x40;
    OpenWith(SornBuildNvmImage(flash_options));
    const std::vector<uint8_t> before = Bytes(0, 28);
    SornImageOptions options = NewImageOptions();
    options.MacAt = 0x3000;  // another map, which the update must not take
    options.BankAAt = 0x6000;
    std::vector<uint8_t> image = SornBuildNvmImage(options);
    // Module 23 is just the first 4096 bytes of the image. This copy is the reference for both the
    // flash and the caller's buffer.
    const std::vector<uint8_t> caller(image.begin(), image.begin() + 4096);
    std::vector<uint8_t> data = caller;
    EXPECT_EQ(KopUpdateFlashModule(Handle, 23, data.data(), 4096), KOP_SUCCESS);
    EXPECT_EQ(data, caller);  // the caller's buffer is left as it was
    const std::vector<uint8_t> after = Bytes(0, 4096);
    // These are the three-byte pointers of the active bank, module 24, module 25, bank A and bank
    // B. The size bytes at 12, 16 and 20 are not part of the list.
    for (const uint32_t at : {1u, 2u, 3u, 13u, 14u, 15u, 17u, 18u, 19u, 21u, 22u, 23u, 25u, 26u, 27u})
        EXPECT_EQ(after[at], before[at]) << at;
    EXPECT_EQ(after[11], (caller[11] & ~1) | 1);  // the flash's bank flag, the image's other bits
    // The ETrack ID comes from the new image, which shows that the update did replace the module
    // and kept just the map.
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 84, after.begin() + 88),
              std::vector<uint8_t>(caller.begin() + 84, caller.begin() + 88));
    // The merged module matches neither source, so its checksum has to be computed anew for this
    // to pass.
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    // Data too short to hold the module map is refused before anything is written.
    EXPECT_EQ(KopUpdateFlashModule(Handle, 23, data.data(), 27), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Bytes(0, 4096), after);
}

TEST_F(SornNvmUpdateTest, TheActiveBankIsNotWritten) {
    OpenWith(SornBuildNvmImage({}));
    const std::vector<uint8_t> before = FlashImage();
    std::vector<uint8_t> data(0x1000, 0x77);
    // The default image has bank A, module 27, active. Refusing it keeps the bank in use intact,
    // and the whole flash must stay unchanged.
    EXPECT_EQ(KopUpdateFlashModule(Handle, 27, data.data(), 0x1000), KOP_FLASH_WRITE_FAILED);
    EXPECT_EQ(FlashImage(), before);
    // The inactive bank is written and becomes the active one.
    EXPECT_EQ(KopUpdateFlashModule(Handle, 26, data.data(), 0x1000), KOP_SUCCESS);
    EXPECT_EQ(Bytes(0x4000, 0x1000), data);
    // Bit 0 of byte 11 set means bank B is active. The pointer in bytes 1 to 3 has to move with
    // it: 00 40 00 is 0x4000, low byte first.
    EXPECT_EQ(Flash()[11] & 1, 1);
    EXPECT_EQ(Bytes(1, 3), (std::vector<uint8_t>{0x00, 0x40, 0x00}));
    // Module 23's checksum includes the active bank, so a switch that changed the flag and pointer
    // without refreshing it would fail here.
    EXPECT_TRUE(ChecksumsHold());
}

// A shared-image write over a device with the bank given active; flag 0x10 leaves module 25 alone.
void SornNvmUpdateTest::SharedImageWrite(bool bank_b_active, uint32_t flags) {
    SornImageOptions flash_options;
    flash_options.BankBActive = bank_b_active;
    OpenWith(SornBuildNvmImage(flash_options));
    // Taken before the write, these copies show which regions the call must leave alone.
    const std::vector<uint8_t> bank_b_before = Bytes(0x4000, 0x1000);
    const std::vector<uint8_t> third_before = Bytes(0x2000, 0x1000);
    const bool skip_third = (flags & 0x10) != 0;
    std::vector<uint8_t> image = SornBuildNvmImage(NewImageOptions());
    const std::vector<uint8_t> caller = image;
    Progress().clear();
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), flags,
                                         RecordProgress),
              KOP_SUCCESS);
    // The device's MAC records go into the flash but must not appear in the caller's buffer.
    EXPECT_EQ(image, caller);
    // Whichever bank was active at the start, bank A is active at the end, with its pointer at
    // 0x3000.
    EXPECT_EQ(Flash()[11] & 1, 0);
    EXPECT_EQ(Bytes(1, 3), (std::vector<uint8_t>{0x00, 0x30, 0x00}));
    EXPECT_EQ(Bytes(0x3000, 0x1000), std::vector<uint8_t>(image.begin() + 0x3000, image.begin() + 0x4000));
    // With bank B active, bank A can be written at once and bank B stays as it was. With bank A
    // active, bank B has to be written first and take over, so that bank A becomes free to write.
    if (bank_b_active) {
        EXPECT_EQ(Bytes(0x4000, 0x1000), bank_b_before);
        EXPECT_EQ(Progress(), (std::vector<uint8_t>{0, 20, 40, 60, 100, 100, 100}));
    } else {
        EXPECT_EQ(Bytes(0x4000, 0x1000), std::vector<uint8_t>(image.begin() + 0x4000, image.begin() + 0x5000));
        // Progress 60 belongs to module 25 and 80 to bank B: leaving out module 25 drops the 60,
        // and leaving out bank B drops the 80 in the branch above.
        EXPECT_EQ(Progress(), skip_third ? (std::vector<uint8_t>{0, 20, 40, 80, 100, 100, 100})
                                         : (std::vector<uint8_t>{0, 20, 40, 60, 80, 100, 100, 100}));
    }
    EXPECT_EQ(Bytes(0x2000, 4096),
              skip_third ? third_before : std::vector<uint8_t>(image.begin() + 0x2000, image.begin() + 0x3000));
    // The device's MAC records stay; the checksums hold.
    std::vector<uint8_t> record(8);
    // Records are 8 bytes each and start at offset 8, so the one for MacBase + 3 lies at 8 + 3 * 8
    // = 32. A default SornImageOptions supplies the device's base, not the new image's.
    emu::SornPutMacRecord(record.data(), SornImageOptions{}.MacBase + 3);
    EXPECT_EQ(Bytes(0x1000 + 32, 8), record);
    EXPECT_TRUE(ChecksumsHold());
}

TEST_F(SornNvmUpdateTest, SharedImageWithBankAActiveWritesBankBThenBankA) { SharedImageWrite(false); }

TEST_F(SornNvmUpdateTest, SharedImageWithBankBActiveWritesBankAOnly) { SharedImageWrite(true); }

TEST_F(SornNvmUpdateTest, SharedImageWithoutModule25WritesTheRest) { SharedImageWrite(false, 0x10); }

TEST_F(SornNvmUpdateTest, SharedImageWriteStopsOnABadImage) {
    OpenWith(SornBuildNvmImage({}));
    const std::vector<uint8_t> before = FlashImage();
    // The first pass offers an undamaged image whose active bank is B, the second one with bank A
    // active but a wrong checksum in module 25.
    for (const bool bank_b : {true, false}) {
        SornImageOptions options = NewImageOptions();
        options.BankBActive = bank_b;
        if (!bank_b) {
            options.Damage = SornImageDamage::BadChecksum;
            options.DamageModule = 25;
        }
        std::vector<uint8_t> image = SornBuildNvmImage(options);
        // Validation is called on its own first, then the write must reach the same verdict by
        // itself.
        EXPECT_EQ(KopValidateImageForUpdate(Handle, 0, image.data(), static_cast<uint32_t>(image.size())),
                  KOP_FLASH_IMAGE_BAD);
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
                  KOP_FLASH_IMAGE_BAD);
    }
    // Checked after both attempts, so a write that stopped halfway would show.
    EXPECT_EQ(FlashImage(), before);
}

TEST_F(SornNvmUpdateTest, ValidationChecksModules23And25) {
    OpenWith(SornBuildNvmImage({}));
    struct Case {
        const char* Name;
        SornImageDamage Damage;
        uint32_t Module;
        bool BankB;
        uint32_t Status;
    };
    // An image must have bank A active to be accepted, even if nothing in it is damaged. A stale
    // checksum in module 24 passes, so callers cannot rely on validation to find it.
    const Case cases[] = {
        {"good", SornImageDamage::None, 24, false, KOP_SUCCESS},
        {"bank b active", SornImageDamage::None, 24, true, KOP_FLASH_IMAGE_BAD},
        {"module 23 checksum", SornImageDamage::BadChecksum, 23, false, KOP_FLASH_IMAGE_BAD},
        {"module 25 checksum", SornImageDamage::BadChecksum, 25, false, KOP_FLASH_IMAGE_BAD},
        {"module 24 is not checked", SornImageDamage::BadChecksum, 24, false, KOP_SUCCESS},
        {"bank a past the image", SornImageDamage::PastImage, 27, false, KOP_FLASH_IMAGE_BAD},
    };
    for (const Case& c : cases) {
        SornImageOptions options = NewImageOptions();
        options.Damage = c.Damage;
        options.DamageModule = c.Module;
        options.BankBActive = c.BankB;
        std::vector<uint8_t> image = SornBuildNvmImage(options);
        EXPECT_EQ(KopValidateImageForUpdate(Handle, 0, image.data(), static_cast<uint32_t>(image.size())), c.Status)
            << c.Name;
    }
}

TEST_F(SornNvmUpdateTest, WholeImageCarriesTheDevicesMacRecords) {
    OpenWith(SornBuildNvmImage({}));
    // The MAC records take up 72 bytes from offset 8, which is 0x1008 to 0x104F in the flash.
    const std::vector<uint8_t> device_records = Bytes(0x1000 + 8, 72);
    // The image's module 25 carries a stale checksum: the write refreshes the checksums after it.
    SornImageOptions options = NewImageOptions();
    options.Damage = SornImageDamage::BadChecksum;
    options.DamageModule = 25;
    // Flag 2 takes the image's records instead of the device's. It must run second, because
    // afterwards the flash no longer holds the records that the pass with flags 0 compares.
    for (const uint32_t flags : {0u, 2u}) {
        std::vector<uint8_t> image = SornBuildNvmImage(options);
        const std::vector<uint8_t> caller = image;
        EXPECT_EQ(KopWriteFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), flags, nullptr),
                  KOP_SUCCESS);
        EXPECT_EQ(image, caller);
        EXPECT_EQ(Bytes(0x1000 + 8, 72),
                  flags == 0 ? device_records : std::vector<uint8_t>(image.begin() + 0x1008, image.begin() + 0x1050));
        // Both banks are replaced, including the active one, which a module update would refuse.
        EXPECT_EQ(Bytes(0x3000, 0x2000), std::vector<uint8_t>(image.begin() + 0x3000, image.begin() + 0x5000));
        EXPECT_TRUE(ChecksumsHold());
    }
    // An image larger than the flash, or an empty one (kept as it is, so nothing reads it first), is
    // refused before the flash is erased.
    const std::vector<uint8_t> before = FlashImage();
    // One 4096-byte step more than the flash can hold.
    std::vector<uint8_t> huge(Flash().size() + 4096, 0x5A);
    EXPECT_EQ(KopWriteFlashImage(Handle, huge.data(), static_cast<uint32_t>(huge.size()), nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(KopWriteFlashImageEx(Handle, huge.data(), 0, 2, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(FlashImage(), before);
}

TEST_F(SornNvmUpdateTest, VerificationSkipsPointersRecordsAndChecksums) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    OpenWith(image);
    // The device's own active-bank pointer, flag byte, MAC records and checksums differ from the image's.
    Flash().Write(2, 0x41);
    // Bit 0 stays clear, so bank A is still the active one and only the other bits of the flag
    // byte differ.
    Flash().Write(11, 0x80);
    Flash().Write(0x1000 + 8, 0x99);
    Flash().Write(0x1000 + 100, 0x99);
    Flash().Write(0x1000 + 4094, 0x99);
    Flash().Write(0x2004, 0x99);
    Flash().Write(126, 0x99);
    uint32_t failed_module = 0, offset = 0;
    const auto length = static_cast<uint32_t>(image.size());
    Progress().clear();
    EXPECT_EQ(KopVerifyNvm(Handle, image.data(), length, &failed_module, &offset, RecordProgress), KOP_SUCCESS);
    // There is no 0 at the start and no 80, the step that stands for bank B in a shared-image
    // write.
    EXPECT_EQ(Progress(), (std::vector<uint8_t>{20, 40, 60, 100}));
    // A planted difference is named by module and offset.
    Flash().Write(0x3000 + 0x123, static_cast<uint8_t>(image[0x3123] ^ 1));
    EXPECT_EQ(KopVerifyNvm(Handle, image.data(), length, &failed_module, &offset, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(failed_module, 27u);
    // The offset counts from the module's start, not the image's: 0x3123 lies 0x123 into bank A.
    EXPECT_EQ(offset, 0x123u);
    // Cleared so that the same value below has to come from the next call.
    offset = 0;
    // Module 29 stands for the active bank, here bank A, so it finds the same difference. Bank B
    // on its own still matches.
    EXPECT_EQ(KopVerifyNvmModule(Handle, image.data(), length, 29, &offset, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(offset, 0x123u);
    EXPECT_EQ(KopVerifyNvmModule(Handle, image.data(), length, 26, &offset, nullptr), KOP_SUCCESS);
    Flash().Write(12, 0x99);
    // Byte 12 is module 24's size byte. Verification skips the pointers around it but does compare
    // the sizes.
    EXPECT_EQ(KopVerifyNvmModule(Handle, image.data(), length, 23, &offset, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(offset, 12u);
    // A device with bank B active fails before bank A is compared.
    Flash().Write(12, image[12]);
    Flash().Write(11, 0x01);
    EXPECT_EQ(KopVerifyNvm(Handle, image.data(), length, &failed_module, &offset, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(failed_module, 27u);
}

TEST_F(SornNvmUpdateTest, ImageModuleLongerThanTheFlashModuleDiffersAtItsEnd) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    OpenWith(image);
    // The flash says 1 unit, 4096 bytes, and the image says 2, 8192 bytes. The contents they share
    // are equal, so the difference is reported at 4096, the first byte the flash's module does not
    // have.
    Flash().Write(16, 1);
    image[16] = 2;  // the image's module 25 runs 4 KiB longer than the flash's
    uint32_t offset = 0;
    EXPECT_EQ(KopVerifyNvmModule(Handle, image.data(), static_cast<uint32_t>(image.size()), 25, &offset, nullptr),
              KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(offset, 4096u);
}

TEST_F(SornNvmUpdateTest, InterruptedSharedWriteKeepsTheModulesWrittenSoFar) {
    OpenWith(SornBuildNvmImage({}));
    std::vector<uint8_t> image = SornBuildNvmImage(NewImageOptions());
    const auto length = static_cast<uint32_t>(image.size());
    // Armed after OpenWith, because the engine belongs to the chip of the model that is open now.
    FailingEngine() = Model().Chip().Spi.get();
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), length, 0x2, FailAfterModule24), KOP_TIMEOUT_ERROR);
    // The pointer must not outlive this test's chip, or a later callback would follow it to a
    // destroyed engine.
    FailingEngine() = nullptr;
    // Modules 23 and 24 are the image's (module 24 with the image's records: flag 0x2); module 25
    // is not.
    EXPECT_EQ(Bytes(84, 4), std::vector<uint8_t>(image.begin() + 84, image.begin() + 88));
    // Module 24's last two bytes hold its checksum and are left out of the comparison.
    EXPECT_EQ(Bytes(0x1000, 4094), std::vector<uint8_t>(image.begin() + 0x1000, image.begin() + 0x1000 + 4094));
    EXPECT_NE(Bytes(0x2000, 256), std::vector<uint8_t>(image.begin() + 0x2000, image.begin() + 0x2100));
}

}  // namespace sornnvmupdate_test
