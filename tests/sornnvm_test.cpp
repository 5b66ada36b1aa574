// The switch chip's NVM module map: lookups in combo images, and (on the emulated chip's SPI flash)
// module sizes, offsets, checksums, module reads and writes, the version text and the ETrack ID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_nvm.h"
#include "devices/sorn/sornimage.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/sornmodule.h"

namespace sornnvm_test {

using emu::SornBuildNvmImage;
using emu::SornImageDamage;
using emu::SornImageOptions;

// Drives the driver's NVM lookup, checksum, read and write calls with images made by
// SornBuildNvmImage, and compares statuses, offsets and bytes with literals or with sums computed
// here. The first fixture hands the image over as a plain buffer, so its tests need nothing but an
// open Handle. The second opens the PF with flash access, puts the image into the emulated flash
// memory, lets the driver work through Handle and then reads that memory directly. Tests bend
// single bytes of the module map in bytes 0 to 27 to steer a call into one particular check.
class SornNvmImageTest : public SornModuleTest {
protected:
    void SetUp() override { ASSERT_EQ(OpenPf(), KOP_SUCCESS); }
};

// One lookup: the image is built with the damage, optionally cut to ImageBytes, and then searched
// for Module. At and Length describe the expected result, and Length counts only when At is not
// negative.
struct ComboCase {
    const char* Name;
    SornImageDamage Damage;
    uint32_t DamageModule;
    uint32_t ImageBytes;  // 0: the built image's own length
    uint32_t Module;
    uint32_t Status;
    int64_t At;           // the module's offset in the image; -1: no module
    uint32_t Length;      // 0 with At >= 0: the image's length minus At
};

TEST_F(SornNvmImageTest, ComboImageLookupsFollowTheImagesOwnMap) {
    // The map is checked in stages, and the status tells which one failed: a size byte of 0 or
    // 0xFF counts as corrupted, an empty pointer as an empty region, and a module that does not
    // fit as a bad image. Bank B is the exception, as it is shortened to what the image still
    // holds instead of being refused.
    const ComboCase cases[] = {
        {"base module", SornImageDamage::None, 24, 0, 23, KOP_SUCCESS, 0, 4096},
        {"mac module", SornImageDamage::None, 24, 0, 24, KOP_SUCCESS, 0x1000, 4096},
        {"third module", SornImageDamage::None, 24, 0, 25, KOP_SUCCESS, 0x2000, 4096},
        {"bank a", SornImageDamage::None, 24, 0, 27, KOP_SUCCESS, 0x3000, 0x1000},
        {"bank b", SornImageDamage::None, 24, 0, 26, KOP_SUCCESS, 0x4000, 0x1000},
        {"one byte short of a base module", SornImageDamage::None, 24, 4095, 23, KOP_FLASH_IMAGE_BAD, -1, 0},
        {"size byte 0xFF", SornImageDamage::SizeFF, 24, 0, 24, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, -1, 0},
        {"size byte 0", SornImageDamage::SizeZero, 25, 0, 25, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, -1, 0},
        {"empty pointer", SornImageDamage::EmptyPointer, 24, 0, 24, KOP_FLASH_REGION_EMPTY, -1, 0},
        {"module 24 past the image", SornImageDamage::PastImage, 24, 0, 24, KOP_FLASH_IMAGE_BAD, -1, 0},
        {"bank a past the image", SornImageDamage::PastImage, 27, 0, 27, KOP_FLASH_IMAGE_BAD, -1, 0},
        {"bank b past the image is cut", SornImageDamage::PastImage, 26, 0, 26, KOP_SUCCESS, 0x4800, 0},
        {"active bank has no place in an image", SornImageDamage::None, 24, 0, 29, KOP_INVALID_PARAMETER, -1, 0},
        {"unsupported module", SornImageDamage::None, 24, 0, 28, KOP_INVALID_PARAMETER, -1, 0},
    };
    for (const ComboCase& c : cases) {
        SornImageOptions options;
        options.Damage = c.Damage;
        options.DamageModule = c.DamageModule;
        std::vector<uint8_t> image = SornBuildNvmImage(options);
        // The shortened size is also what the call gets as its length, so 4095 bytes leave the
        // base module one byte short of 4096.
        if (c.ImageBytes != 0) image.resize(c.ImageBytes);
        uint8_t* found = nullptr;
        // A start value that no row expects, so a successful lookup that stores no length is
        // noticed.
        uint32_t length = 0xAAAA;
        EXPECT_EQ(KopGetModuleFromComboImage(Handle, c.Module, image.data(), static_cast<uint32_t>(image.size()), &found,
                                             &length),
                  c.Status)
            << c.Name;
        // A refused lookup must leave no pointer behind for the caller to follow. The length is
        // not checked in that case.
        if (c.At < 0) {
            EXPECT_EQ(found, nullptr) << c.Name;
            continue;
        }
        EXPECT_EQ(found, image.data() + c.At) << c.Name;
        // A Length of 0 stands for the rest of the image. With bank B at 0x4800, an image of
        // 0x5000 bytes would give 0x800.
        EXPECT_EQ(length, c.Length != 0 ? c.Length : image.size() - static_cast<size_t>(c.At)) << c.Name;
    }
}

// Module 24 starts at 0x1000 and would not fit in 4095 bytes anyway, so the status alone cannot
// tell which check refused the image. The log line does.
TEST_F(SornNvmImageTest, ShortImageIsNamedInTheLog) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    image.resize(4095);
    DebugLogCapture log;
    // The capture has to start before the lookup, and it begins after the open in SetUp, so
    // messages of the open are not in it.
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    uint8_t* found = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(KopGetModuleFromComboImage(Handle, 24, image.data(), 4095, &found, &length), KOP_FLASH_IMAGE_BAD);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // The search compares complete lines, so a prefix or a changed ending in the logged text makes
    // this fail.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Given image is too small!"), lines.end());
}

TEST_F(SornNvmImageTest, ModuleSizeFromBuffer) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    const uint32_t length = static_cast<uint32_t>(image.size());
    uint32_t size = 0;
    // Byte 12 holds the size of module 24 in units of 4096 bytes, so 2 gives 8192. Module 23 stays
    // at 4096.
    image[12] = 2;
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 24, image.data(), length, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 23, image.data(), length, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 4096u);
    // Byte 20 is the size byte of module 27. Both the zeroed and the erased value are refused
    // rather than multiplied into a size.
    for (const uint8_t corrupted : {uint8_t{0}, uint8_t{0xFF}}) {
        image[20] = corrupted;
        EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 27, image.data(), length, &size),
                  KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    }
    // The size byte of module 25, byte 16, is still good here; the buffer of 4095 bytes is what
    // fails. This call reports it as corrupted pointers, where KopGetModuleFromComboImage answers
    // KOP_FLASH_IMAGE_BAD for the same length.
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 25, image.data(), 4095, &size),
              KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 28, image.data(), length, &size), KOP_INVALID_PARAMETER);
}

TEST_F(SornNvmImageTest, SupportedModules) {
    for (uint32_t module = 0; module < 40; ++module) {
        const bool expected = (module >= 23 && module <= 27) || module == 29;
        EXPECT_EQ(KopIsFlashModuleSupported(Handle, module), expected) << module;
    }
    // The expected value for module 23 is 0, so starting from 0xAA shows whether the call really
    // stored something.
    uint8_t pointer = 0xAA;
    // The values are positions of the pointer fields within the map, not module offsets. Bank A,
    // module 27, has its field at 21, before that of bank B, module 26, at 25.
    const std::pair<uint32_t, uint8_t> pointers[] = {{23, 0}, {24, 13}, {25, 17}, {26, 25}, {27, 21}};
    for (const auto& [module, address] : pointers) {
        EXPECT_EQ(KopGetFlashModulePointer(Handle, module, &pointer), KOP_SUCCESS);
        EXPECT_EQ(pointer, address) << module;
    }
    // Module 29 counts as supported but has no pointer field of its own here, so support alone
    // does not mean that a pointer can be asked for.
    EXPECT_EQ(KopGetFlashModulePointer(Handle, 29, &pointer), KOP_INVALID_PARAMETER);
    uint32_t offset = 0;
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Handle, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 84u);
}

}  // namespace sornnvm_test

namespace sornnvm_test {

// The PF opened with flash access; its flash holds the image given (erased past it).
class SornNvmFlashTest : public SornModuleTest {
protected:
    // The image goes in after the open, so whatever the driver read while opening came from the
    // earlier flash contents. An ASSERT that fails here leaves this helper but not the calling
    // test.
    void OpenWith(const std::vector<uint8_t>& image, const std::string& keys = "") {
        ASSERT_EQ(OpenPf(keys, KOP_INIT_FLASH), KOP_SUCCESS);
        // A zero id would mean that the open did not recognise the flash, and the later calls
        // would then fail for an unrelated reason.
        ASSERT_NE(Handle->FlashInformation.FlashId, 0);
        Flash().Assign(Flash().size(), 0xFF);
        Flash().WriteRange(0, image);
    }
    // Writes through this reference bypass the SPI engine and can turn 0 bits back into 1, which a
    // driver write without an erase cannot.
    emu::EmuFlashBytes& Flash() { return Model().Chip().Spi->Flash->Memory; }
    // 0x5000 bytes reach from module 23 to the end of bank B in the default map.
    std::vector<uint8_t> FlashImage(uint32_t length = 0x5000) { return Flash().ReadRange(0, length); }
    // The fault does not wear off, so checks that need a working engine have to come before this
    // call.
    void StickSpiEngine() { Model().Chip().Spi->StuckFault = emu::EmuFaultAlways(); }
};

TEST_F(SornNvmFlashTest, ModuleMapOnTheFlash) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    image[12] = 2;
    image[16] = 0xFF;
    image[20] = 0;
    image[25] = image[26] = image[27] = 0xFF;  // bank B: no pointer
    OpenWith(image);
    struct Case {
        uint32_t Module;
        uint32_t SizeStatus, Size, OffsetStatus, Offset;
    };
    // Size and offset are looked up independently: modules 25 and 27 have bad size bytes yet still
    // give their offsets. Bank B has a fixed size of 0x1000 that holds even with its pointer
    // erased.
    const Case cases[] = {
        {23, KOP_SUCCESS, 4096, KOP_SUCCESS, 0},
        {24, KOP_SUCCESS, 8192, KOP_SUCCESS, 0x1000},
        {25, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0, KOP_SUCCESS, 0x2000},
        {27, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, 0, KOP_SUCCESS, 0x3000},
        {26, KOP_SUCCESS, 0x1000, KOP_FLASH_REGION_EMPTY, 0},
        {28, KOP_INVALID_PARAMETER, 0, KOP_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        uint32_t size = 0, offset = 0;
        EXPECT_EQ(KopGetFlashModuleSize(Handle, c.Module, &size), c.SizeStatus) << c.Module;
        // Outputs are compared on success alone; the zeros in the failing rows are fillers.
        if (c.SizeStatus == KOP_SUCCESS) {
            EXPECT_EQ(size, c.Size) << c.Module;
        }
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, c.Module, &offset), c.OffsetStatus) << c.Module;
        if (c.OffsetStatus == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset) << c.Module;
        }
    }
}

TEST_F(SornNvmFlashTest, VersionAndETrack) {
    OpenWith(SornBuildNvmImage({}));
    char text[64] = {};
    EXPECT_EQ(KopGetEepromVersion(Handle, text), KOP_SUCCESS);
    EXPECT_STREQ(text, "01.02.3");
    uint32_t etrack = 0;
    EXPECT_EQ(KopReadETrackId(Handle, &etrack), KOP_SUCCESS);
    EXPECT_EQ(etrack, 0x80000D15u);
    // A write over a field that is not erased cannot set its bits back: it is refused.
    EXPECT_EQ(KopWriteETrackId(Handle, 0x80001234), KOP_FLASH_WRITE_FAILED);
    // Bytes 84 to 87 are the ETrack field. Erasing them first lets the write clear just the bits
    // it needs.
    Flash().Fill(84, 4, 0xFF);
    EXPECT_EQ(KopWriteETrackId(Handle, 0x80001234), KOP_SUCCESS);
    EXPECT_EQ(KopReadETrackId(Handle, &etrack), KOP_SUCCESS);
    EXPECT_EQ(etrack, 0x80001234u);
    // The ID is stored low byte first: 0x80001234 becomes 34 12 00 80.
    EXPECT_EQ(Flash()[84], 0x34);
    EXPECT_EQ(Flash()[87], 0x80);
    StickSpiEngine();
    EXPECT_EQ(KopReadETrackId(Handle, &etrack), KOP_TIMEOUT_ERROR);
    // A failed read overwrites the output with this marker, so callers must look at the status
    // before using the value.
    EXPECT_EQ(etrack, 0xDEADBEAFu);
}

TEST_F(SornNvmFlashTest, ChecksumsAreValidatedAndUpdated) {
    OpenWith(SornBuildNvmImage({}));
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    // A change in each checksummed area: module 23's first bytes, bank A (in module 23's word),
    // module 24, module 25.
    const uint32_t changes[] = {40, 0x3000 + 0xFFF, 0x1000 + 200, 0x2000 + 100};
    // Each flip is undone before the next one, so every failure belongs to a single area.
    for (const uint32_t at : changes) {
        Flash().Write(at, static_cast<uint8_t>(Flash()[at] ^ 0x10));
        EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_FLASH_IMAGE_BAD) << at;
        Flash().Write(at, static_cast<uint8_t>(Flash()[at] ^ 0x10));
    }
    // Now all four changes stay in place together, and one update has to bring all the checksum
    // words back in line.
    for (const uint32_t at : changes) Flash().Write(at, static_cast<uint8_t>(Flash()[at] ^ 0x10));
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    const std::vector<uint8_t> now = FlashImage();
    // Each word is stored low byte first, but in a different place: bytes 126 and 127 of module
    // 23, the last two bytes of module 24, and bytes 4 and 5 of module 25.
    EXPECT_EQ(now[126] | now[127] << 8, emu::SornImageChecksum(now, 23));
    EXPECT_EQ(now[0x1000 + 4094] | now[0x1000 + 4095] << 8, emu::SornImageChecksum(now, 24));
    EXPECT_EQ(now[0x2004] | now[0x2005] << 8, emu::SornImageChecksum(now, 25));
    Close();

    // A checksum that cannot be written back is a failure (the erase before the write sticks).
    OpenWith(SornBuildNvmImage({}), "flash_erase_fault=stuck spi_busy_reads=0");
    EXPECT_EQ(KopUpdateModuleChecksum(Handle, 24), KOP_TIMEOUT_ERROR);
}

TEST_F(SornNvmFlashTest, BaseChecksumFollowsTheActiveBank) {
    SornImageOptions options;
    options.BankBActive = true;
    OpenWith(SornBuildNvmImage(options));
    const std::vector<uint8_t> before = FlashImage();
    uint16_t sum126 = 0, bank_a = 0, bank_b = 0;
    // The sum stops at 126 because the checksum word itself follows there and must not count
    // towards its own value.
    for (uint32_t i = 0; i < 126; ++i) sum126 = static_cast<uint16_t>(sum126 + before[i]);
    for (uint32_t i = 0; i < 0x1000; ++i) {
        bank_a = static_cast<uint16_t>(bank_a + before[0x3000 + i]);
        bank_b = static_cast<uint16_t>(bank_b + before[0x4000 + i]);
    }
    // With equal sums the checks below could not tell which bank was used.
    ASSERT_NE(bank_a, bank_b);
    uint16_t word = 0;
    EXPECT_EQ(_KopSornGetFlashModuleChecksum(Handle, 23, &word), KOP_SUCCESS);
    // The arithmetic wraps at 16 bits: if the two sums came to 0x4000, the word would be 0xFABA.
    EXPECT_EQ(word, static_cast<uint16_t>(sum126 + bank_b - 0x4546));
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
    // Only the bank flag moves: the word keeps module 23's term and takes bank A's.
    Flash().Write(11, static_cast<uint8_t>(before[11] & ~1));
    EXPECT_EQ(_KopSornGetFlashModuleChecksum(Handle, 23, &word), KOP_SUCCESS);
    // Clearing bit 0 of byte 11 lowers module 23's own sum by 1, hence the -1 next to the changed
    // bank term.
    EXPECT_EQ(word, static_cast<uint16_t>(sum126 - 1 + bank_a - 0x4546));
    // A bank's own update puts the word of module 23 with that bank into module 23.
    EXPECT_EQ(KopUpdateModuleChecksum(Handle, 26), KOP_SUCCESS);
    const std::vector<uint8_t> after = FlashImage();
    // Byte 11 still names bank A, yet bank B's sum is in the stored word: the module passed to the
    // update decides, not the flag.
    EXPECT_EQ(after[126] | after[127] << 8, static_cast<uint16_t>(sum126 - 1 + bank_b - 0x4546));
}

TEST_F(SornNvmFlashTest, ModuleReads) {
    OpenWith(SornBuildNvmImage({}));
    std::vector<uint8_t> buffer(60, 0);
    EXPECT_EQ(KopReadFlashModule(Handle, 24, 100, buffer.data(), 50), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 50), Flash().ReadRange(0x1000 + 100, 50));
    // A read past the module's end is cut there; the rest of the buffer reads erased.
    std::fill(buffer.begin(), buffer.end(), 0);
    // Starting at 4086, 10 of the 60 bytes exist. The buffer was zeroed before, so the 0xFF in the
    // other 50 must come from the call.
    EXPECT_EQ(KopReadFlashModule(Handle, 25, 4096 - 10, buffer.data(), 60), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), Flash().ReadRange(0x2000 + 4086, 10));
    EXPECT_TRUE(std::all_of(buffer.begin() + 10, buffer.end(), [](uint8_t b) { return b == 0xFF; }));
    // An offset equal to the module's size is refused, not treated as an empty read.
    EXPECT_EQ(KopReadFlashModule(Handle, 25, 4096, buffer.data(), 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadFlashModule(Handle, 29, 0, buffer.data(), 4), KOP_INVALID_PARAMETER);
    // A module placed past the flash's end.
    Flash().Write(13, 0x0F);
    Flash().Write(14, 0xFF);
    Flash().Write(15, 0xFE);
    // Bytes 13 to 15 now give 0xFEFF0F, low byte first, as the start of module 24. The read is
    // refused before any data is returned as valid.
    EXPECT_EQ(KopReadFlashModule(Handle, 24, 0, buffer.data(), 4), KOP_INVALID_PARAMETER);
}

TEST_F(SornNvmFlashTest, ModuleWriteRefusesDataLargerThanTheModule) {
    OpenWith(SornBuildNvmImage({}));
    std::vector<uint8_t> data(4097, 0x11);
    EXPECT_EQ(_KopSornWriteFlashModule(Handle, 25, data.data(), 4097), KOP_FLASH_DEVICE_TOO_SMALL_IMAGE);
    EXPECT_EQ(_KopSornWriteFlashModule(Handle, 25, data.data(), 4096), KOP_SUCCESS);
    // Bytes 4 and 5 hold 0x11 too, so this lower-level write stores the data as given and does not
    // refresh module 25's checksum.
    EXPECT_EQ(Flash().ReadRange(0x2000, 4096), std::vector<uint8_t>(4096, 0x11));
}

}  // namespace sornnvm_test
