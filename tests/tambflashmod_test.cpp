// The flash modules of the Yelk (MAC id 70) and Frusk (MAC id 72) parts opened through module 0:
// the programming mode, which modules exist, where they lie in the flash and in a combo image,
// module reads, the region write that keeps off the running firmware, the whole-flash erase and
// the NVM lock taken for writing. Every wait is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_flash_modules.h"
#include "../adapters/module0/tamb_flash_update.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambyelk.h"
#include "support/tambadapter.h"

namespace tambflashmod_test {

namespace {

constexpr uint16_t kYelkId = 0x0A24;
constexpr uint16_t kFruskId = 0x0A26;
constexpr uint32_t kTwoMb = 0x200000;

// A combo image of `bytes` with the given little-endian words set.
std::vector<uint8_t> Image(uint32_t bytes, std::initializer_list<std::pair<uint32_t, uint16_t>> words) {
    // Bytes not set stay 0xFF like erased flash, so a word a case leaves out reads as 0xFFFF,
    // which the module code meets as an unset pointer.
    std::vector<uint8_t> image(bytes, 0xFF);
    for (const auto& [word, value] : words) {
        // The index counts words: {0x10, 0x8010} puts 0x10 at byte 0x20 and 0x80 at byte 0x21.
        // There is no bounds check, so each word given must lie inside `bytes`.
        image[2 * word] = static_cast<uint8_t>(value);
        image[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    }
    return image;
}

// Tests open a part, set the pointer words with Words and then call the module functions. A second
// Open in the same test follows a CloseModule.
class TambFlashModTest : public TambModuleTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        // The caller's keys come after the defaults so that they can override them:
        // flash_bytes=0x100000 makes a 1 MB flash and fwsm=0 corrupted firmware.
        ASSERT_EQ(OpenModule({.Keys = "eeprom_words=2048 fwsm=0x8000 flash_bytes=0x200000 " + keys,
                              .InitFlags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_FLASH,
                              .Function = TambFunctionOf(device)}),
                  KOP_SUCCESS);
        // The model has no chip on the bit-banged pins, so the open's identification finds none:
        // the flash is taken as identified with the size behind FLSW.
        if (Model().Yelk->Flashless) return;
        // Reached only when the model has a flash. A flashless part has left already and keeps the
        // function table that the open gave it.
        const auto bytes = static_cast<uint32_t>(Flash().Flash.size());
        Handle->FlashInformation.FlashSize = bytes;
        Handle->FlashInformation.SerialFlashSize = bytes;
        Handle->FlashInformation.FlashId = 0xFAFA;  // a row of the chip table
        State()->flash_identified = 1;
        // Runs last because the functions are chosen from the flash state, which has only now been
        // filled in.
        _KopYelkInitFlashFunctions(Handle);
    }
    // Sets shadow-RAM words as the device holds them.
    void Words(std::initializer_list<std::pair<uint32_t, uint16_t>> words) {
        for (const auto& [word, value] : words) Model().Adapter().NvmWords[word] = value;
    }
    emu::EmuRegisterFlash& Flash() { return *Model().Yelk->Flash; }
};

}  // namespace

TEST(TambFlashModPointerTest, BitFifteenCountsFourKilobyteUnits) {
    const struct {
        uint16_t word;
        uint32_t offset;
    } cases[] = {{0x8010, 0x10000}, {0x0800, 0x800}, {0x8000, 0}, {0xFFFE, 0x7FFE000}, {0x7FFF, 0x7FFF}};
    // With bit 15 set the low 15 bits are multiplied by 0x1000: 0x8010 gives 0x10 * 0x1000 =
    // 0x10000, and 0xFFFE gives 0x7FFE000. With it clear the word is the offset itself, so 0x0800
    // stays 0x800. 0x8000 has the bit but a count of zero and gives 0.
    for (const auto& c : cases) EXPECT_EQ(_KopTambDecodeFlashPointer(c.word), c.offset) << std::hex << c.word;
}

TEST_F(TambFlashModTest, ProgrammingModeFollowsFlashProtectionAndFirmware) {
    const struct {
        const char* name;
        std::string keys;
        uint32_t fla;
        uint32_t mode;
    } cases[] = {
        {"firmware valid", "", 0, 1},
        {"firmware corrupted", "fwsm=0", 0, 4},
        {"protected flash", "", 0x40, 0},
        {"no flash", "flashless=1", 0x40, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId, c.keys));
        // Poked after the open, so that the open itself runs on an unprotected flash and only the
        // query sees the bit.
        Model().Regs().Poke(0x1C, c.fla);
        EXPECT_EQ(KopGetFlashProgrammingMode(Handle), c.mode);
        CloseModule();
    }
}

TEST_F(TambFlashModTest, SupportedAndSignedModules) {
    const struct {
        const char* name;
        uint16_t device;
        std::string keys;
        std::vector<uint32_t> supported;
    } cases[] = {
        {"Yelk, 2 MB: the option ROM too", kYelkId, "", {0, 7, 21, 30}},
        {"Yelk, 1 MB: no option ROM", kYelkId, "flash_bytes=0x100000", {0, 21, 30}},
        {"Frusk: the secured module", kFruskId, "", {0, 21, 30, 37}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        uint32_t size = 0;
        ASSERT_EQ(KopGetFlashSize(Handle, &size), KOP_SUCCESS);
        std::vector<uint32_t> supported;
        // The scan covers every number from 0 to 39 and not just the expected ones, so a module
        // wrongly reported as supported fails the test too.
        for (uint32_t module = 0; module <= 39; ++module)
            if (KopIsFlashModuleSupported(Handle, module)) supported.push_back(module);
        EXPECT_EQ(supported, c.supported) << "flash size 0x" << std::hex << size;
        if (c.device == kYelkId) {
            EXPECT_TRUE(KopIsFlashModuleSigned(Handle, 21));
            EXPECT_FALSE(KopIsFlashModuleSigned(Handle, 30));
        } else {
            // Frusk has no such function in its table, so the test checks the empty entry instead
            // of asking about a module.
            EXPECT_EQ(Handle->Functions.IsFlashModuleSigned, nullptr);
        }
        CloseModule();
    }
}

TEST_F(TambFlashModTest, YelkModuleOffsetsAndSizesInTheFlash) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
    // Words 0x10 and 0x40 hold the pointers of modules 21 and 30, at 0x10000 and 0x100000. Word
    // 0x41 counts 4 KB units: 0x40 * 0x1000 gives the 0x40000 bytes expected for module 21.
    Words({{0x10, 0x8010}, {0x40, 0x8100}, {0x41, 0x0040}});
    uint32_t offset = 0;
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashModuleOffset(Handle, 21, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x10000u);
    EXPECT_EQ(KopGetFlashModuleOffset(Handle, 30, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x100000u);
    // Module 7 has no pointer of its own among these words. It starts at 0x2000, and its size is
    // what remains up to the firmware: 0x10000 - 0x2000 = 0xE000.
    EXPECT_EQ(KopGetFlashModuleOffset(Handle, 7, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x2000u);
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 7, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0xE000u) << "up to the lower of the firmware and free-area pointers";
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 21, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x40000u);

    // An unset pointer and a zero size count must both be reported as corrupt. Module 7 fails
    // along with them, although its own offset is fixed, because its end is taken from the
    // firmware pointer.
    Words({{0x10, 0xFFFF}, {0x41, 0}});
    EXPECT_EQ(KopGetFlashModuleOffset(Handle, 21, &offset), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 30, &size), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    EXPECT_EQ(KopGetFlashModuleSize(Handle, 7, &size), KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

TEST_F(TambFlashModTest, FruskFirmwareCountsFromALaterOriginWithAnOptionRom) {
    const struct {
        const char* name;
        uint16_t rom;
        uint32_t offset;
        uint32_t size;
        uint16_t secured_word;
    } cases[] = {
        {"no option ROM", 0xFFFF, 0xE0000, 0x7B000, 0x7F0},
        {"option ROM", 0x8020, 0x60000, 0xFB000, 0x4A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kFruskId));
        // Word 0x10 gives 0x100000 in both rows. The expected offset is 0x20000 below that without
        // an option ROM and 0xA0000 below it with one. The size changes with the ROM word as well,
        // while the count of 0x10 in word 0x41 plays no part in it.
        Words({{0x10, 0x8100}, {0x40, 0x8180}, {0x41, 0x10}, {0x4A, c.rom}, {0x7F0, 0x81C0}});
        uint32_t offset = 0;
        uint32_t size = 0;
        EXPECT_EQ(KopGetFlashModuleOffset(Handle, 21, &offset), KOP_SUCCESS);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(KopGetFlashModuleSize(Handle, 21, &size), KOP_SUCCESS);
        EXPECT_EQ(size, c.size);
        uint16_t word = 0;
        // The call returns which shadow-RAM word holds the pointer, not the pointer itself: 0x7F0
        // or 0x4A, and not the 0x81C0 stored in word 0x7F0.
        EXPECT_EQ(_KopFruskGetFlashModulePointer(Handle, 37, &word), KOP_SUCCESS);
        EXPECT_EQ(word, c.secured_word);
        CloseModule();
    }
}

TEST_F(TambFlashModTest, ModulesFromAYelkComboImage) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
    // The size places the rows on either side of the image's end. Module 21 at 0x10000 with two
    // units ends at 0x12000 and fits, whereas module 30 at 0x1F000 with two units would end at
    // 0x21000 and must be refused.
    const uint32_t bytes = 0x20000;
    struct Case {
        const char* name;
        uint32_t module;
        std::vector<uint8_t> image;
        uint32_t status;
        uint32_t offset;  // of the module in the image; ~0u: no pointer
        uint32_t size;
    };
    // Word 0x812 is word 0x12 of the second bank, 0x1000 bytes on, and its 0x4000 selects that
    // bank. In the marked image 0x8002 points to 0x2000, where the option ROM starts, which leaves
    // it no bytes. The short images cut off the word needed: word 0x41 starts at byte 0x82, just
    // past a 0x82-byte image, and word 0x10 takes bytes 0x20 and 0x21, of which a 0x21-byte image
    // holds only the first.
    std::vector<Case> cases = {
        {"shadow RAM in bank 1", 0, Image(bytes, {{0x12, 0x0000}, {0x812, 0x4000}}), KOP_SUCCESS, 0x1000, 0x1000},
        {"firmware", 21, Image(bytes, {{0x10, 0x8010}, {0x40, 0x8018}, {0x41, 2}}), KOP_SUCCESS, 0x10000, 0x2000},
        {"option ROM", 7, Image(bytes, {{0x10, 0x8010}, {0x40, 0x8018}, {0x41, 2}}), KOP_SUCCESS, 0x2000, 0xE000},
        {"option ROM of a marked image", 7, Image(bytes, {{0x10, 0x8002}, {0x40, 0x8018}, {0x41, 2}}),
         KOP_FLASH_REGION_EMPTY, 0x2000, 0},
        {"module past the image's end", 30, Image(bytes, {{0x10, 0x8010}, {0x40, 0x801F}, {0x41, 2}}),
         KOP_FLASH_IMAGE_BAD, ~0u, 0},
        {"empty free-area pointer", 30, Image(bytes, {{0x40, 0}, {0x41, 2}}), KOP_FLASH_REGION_EMPTY, ~0u, 0},
        {"no valid bank", 0, Image(bytes, {}), KOP_FLASH_IMAGE_BAD, ~0u, 0},
        {"shadow RAM of an image under 8 KB", 0, Image(0x1FFF, {}), KOP_FLASH_IMAGE_BAD, ~0u, 0},
        {"size word past a short image", 21, Image(0x82, {}), KOP_FLASH_IMAGE_BAD, ~0u, 0},
        {"pointer past a short image", 7, Image(0x21, {}), KOP_FLASH_IMAGE_BAD, ~0u, 0},
        {"unsupported module", 37, Image(bytes, {}), 1, ~0u, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start with values that no row expects, so a successful call that leaves
        // them unset cannot pass.
        uint8_t* data = c.image.data() + 1;
        uint32_t size = 0xABCD;
        EXPECT_EQ(KopGetModuleFromComboImage(Handle, c.module, c.image.data(),
                                             static_cast<uint32_t>(c.image.size()), &data, &size),
                  c.status);
        if (c.offset == ~0u) continue;
        EXPECT_EQ(data, c.image.data() + c.offset);
        // The marked image still yields a pointer, but its size is not checked because the region
        // is empty.
        if (c.status == KOP_SUCCESS) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST_F(TambFlashModTest, ModulesFromAFruskComboImage) {
    ASSERT_NO_FATAL_FAILURE(Open(kFruskId));
    // The device's own words matter here as well. The firmware of the marked image is expected at
    // 0xE0000, which follows from the device's 0x8100 (0x100000 - 0x20000) and not from the
    // image's 0x8002.
    Words({{0x10, 0x8100}, {0x40, 0x8180}, {0x41, 0x10}, {0x4A, 0xFFFF}});
    // The image has to be this large because the firmware alone runs from 0xE0000 to 0xE0000 +
    // 0x7B000 = 0x15B000.
    const uint32_t bytes = 0x200000;
    struct Case {
        const char* name;
        uint32_t module;
        std::vector<uint8_t> image;
        uint32_t status;
        uint32_t offset;
        uint32_t size;
    };
    // Whether an option ROM is present is judged from the image: the free-area row has 0x8010 in
    // word 0x4A and gets the larger size, although the device's own word is 0xFFFF. In the short
    // images the needed word lies outside: word 0x4A starts at byte 0x94, and word 0x7F0 at byte
    // 0xFE0.
    std::vector<Case> cases = {
        {"firmware at its flash offset", 21, Image(bytes, {{0x10, 0x8100}, {0x4A, 0xFFFF}}), KOP_SUCCESS, 0xE0000,
         0x7B000},
        {"firmware of a marked image", 21, Image(bytes, {{0x10, 0x8002}, {0x4A, 0xFFFF}}), KOP_FLASH_REGION_EMPTY,
         0xE0000, 0x7B000},
        {"free area with an option ROM", 30, Image(bytes, {{0x40, 0x8020}, {0x41, 1}, {0x4A, 0x8010}}), KOP_SUCCESS,
         0x20000, 0xFB000},
        {"secured module at its own pointer", 37, Image(bytes, {{0x4A, 0xFFFF}, {0x7F0, 0x8040}}), KOP_SUCCESS,
         0x40000, 0x7B000},
        {"option-ROM word past a short image", 30, Image(0x94, {{0x41, 1}}), KOP_FLASH_IMAGE_BAD, ~0u, 0},
        {"secured pointer past the image", 37, Image(0x100, {{0x4A, 0xFFFF}}), KOP_FLASH_IMAGE_BAD, ~0u, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(KopGetModuleFromComboImage(Handle, c.module, c.image.data(),
                                             static_cast<uint32_t>(c.image.size()), &data, &size),
                  c.status);
        if (c.offset == ~0u) continue;
        EXPECT_EQ(data, c.image.data() + c.offset);
        // Unlike the Yelk case, the size is compared for the empty region too, so both outputs
        // must be filled in before that status is returned.
        EXPECT_EQ(size, c.size);
    }
}

TEST_F(TambFlashModTest, ModuleReadFillsWhatTheModuleLacksAndStopsAtTheFlashEnd) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelkId));
    // Module 21 is one unit long, 0x10000-0x10FFF. Module 30 starts at 0x1FF000, so its single
    // unit ends exactly where the 2 MB flash ends.
    Words({{0x10, 0x8010}, {0x40, 0x81FF}, {0x41, 1}});
    for (uint32_t i = 0; i < 0x1000; ++i) Flash().Flash[0x10000 + i] = static_cast<uint8_t>(i);
    // The buffer starts as zeros, so the 0xFF bytes expected in its second half must have been
    // written by the read.
    std::vector<uint8_t> buffer(0x20, 0);
    // From 0xFF0 the module has only 0x10 bytes left. The other 0x10 of the request are filled
    // with 0xFF, and the call still succeeds.
    EXPECT_EQ(KopReadFlashModule(Handle, 21, 0xFF0, buffer.data(), 0x20), KOP_SUCCESS);
    for (uint32_t i = 0; i < 0x10; ++i) EXPECT_EQ(buffer[i], static_cast<uint8_t>(0xFF0 + i)) << i;
    for (uint32_t i = 0x10; i < 0x20; ++i) EXPECT_EQ(buffer[i], 0xFF) << i;
    EXPECT_EQ(KopReadFlashModule(Handle, 21, 0x1000, buffer.data(), 4), 1u) << "offset at the module's end";
    // The free area's last byte is the flash's last byte: a read that reaches it is refused.
    EXPECT_EQ(KopReadFlashModule(Handle, 30, 0xFFC, buffer.data(), 4), 1u);
    // Four bytes earlier the read ends at 0x1FFFFC, short of the last byte, and is allowed.
    EXPECT_EQ(KopReadFlashModule(Handle, 30, 0xFF8, buffer.data(), 4), KOP_SUCCESS);
}

TEST_F(TambFlashModTest, RegionWritesKeepOffTheFirstPagesAndTheRunningFirmware) {
    for (const uint16_t device : {kYelkId, kFruskId}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        // Yelk firmware 0x10000-0x1FFFF; Frusk firmware at 0x120000 - 0x20000 for 0x7B000 bytes.
        Words({{0x10, device == kYelkId ? 0x8010 : 0x8120}, {0x40, 0x8180}, {0x41, 0x10}, {0x4A, 0xFFFF}});
        const uint32_t fw_start = 0x100000;
        const uint32_t fw_start_yelk = 0x10000;
        const uint32_t start = device == kYelkId ? fw_start_yelk : fw_start;
        // The checked writes are called directly, since the table holds them only when the flash
        // is protected, which it is not here.
        auto write = device == kYelkId ? _KopYelkWriteFlashRegionWithProtectionCheck
                                       : _KopFruskWriteFlashRegionWithProtectionCheck;
        std::vector<uint8_t> data(0x100, 0x5A);
        const struct {
            const char* name;
            uint32_t offset;
            uint32_t status;
        } cases[] = {
            {"below 8 KB", 0x1F00, KOP_FLASH_REGION_PROTECTED},
            {"ending on the firmware's first byte", start - 0xFF, KOP_FLASH_REGION_PROTECTED},
            {"inside the firmware", start + 0x800, KOP_FLASH_REGION_PROTECTED},
            {"just before the firmware", start - 0x100, KOP_SUCCESS},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(write(Handle, data.data(), 0x100, c.offset, nullptr), c.status);
            // For the write that ends on the firmware this byte still lies below it, so the check
            // shows that a refused write is dropped whole and not just trimmed.
            EXPECT_EQ(Flash().Flash[c.offset + 0x80], c.status == KOP_SUCCESS ? 0x5A : 0xFF);
        }
        CloseModule();
    }
}

TEST_F(TambFlashModTest, ProtectedFlashGetsTheCheckedRegionWriteAndNoWholeImageOperations) {
    ASSERT_NO_FATAL_FAILURE(Open(kFruskId));
    Model().Regs().Poke(0x1C, 0x40);
    // The protection bit is looked at when the table is filled, so each change of the register
    // needs another run of the init. The erase entry must be taken out again here, not merely left
    // unset.
    _KopFruskInitFlashFunctions(Handle);
    EXPECT_EQ(Handle->Functions.WriteFlashRegion, _KopFruskWriteFlashRegionWithProtectionCheck);
    EXPECT_EQ(Handle->Functions.EraseFlashImage, nullptr);
    Model().Regs().Poke(0x1C, 0);
    _KopFruskInitFlashFunctions(Handle);
    EXPECT_EQ(Handle->Functions.EraseFlashImage, _KopYelkEraseFlashImage);
    CloseModule();

    ASSERT_NO_FATAL_FAILURE(Open(kYelkId, "flashless=1"));
    EXPECT_EQ(Handle->Functions.ReadFlashModule, nullptr);
    EXPECT_EQ(Handle->Functions.ReadFlash32, nullptr);
}

// The two whole-image boards (one of each group) have no flash modules: the shared-image write takes
// the whole image as it stands, and the protected-flash rule leaves their image operations alone.
TEST_F(TambFlashModTest, WholeImageBoardsWriteTheImageWhole) {
    for (uint16_t device : {uint16_t{0x0A8B}, uint16_t{0x0A8C}}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        Model().Regs().Poke(0x1C, 0x40);  // protected flash
        // The table is filled while the flash counts as protected. On these boards that must
        // neither remove the erase nor swap in the checked region write.
        _KopYelkInitFlashFunctions(Handle);
        const KOP_ADAPTER_FUNCTIONS& table = Handle->Functions;
        EXPECT_EQ(table.WriteSharedFlashImageEx, _KopYelkWriteFlashImageEx);
        EXPECT_EQ(table.IsFlashModuleSupported, nullptr);
        EXPECT_EQ(table.GetFlashModuleSize, nullptr);
        EXPECT_EQ(table.ReadFlashModule, nullptr);
        EXPECT_EQ(table.UpdateFlashModule, nullptr);
        EXPECT_EQ(table.VerifyFlash, nullptr);
        EXPECT_EQ(table.VerifyNvm, nullptr);
        EXPECT_EQ(table.VerifyNvmModule, nullptr);
        EXPECT_EQ(table.EraseFlashImage, _KopYelkEraseFlashImage);
        EXPECT_EQ(table.WriteFlashRegion, _KopFlswWriteFlashRegion);
        // The bit is cleared for the write itself, but the table chosen under protection stays in
        // use.
        Model().Regs().Poke(0x1C, 0);
        // Everything except word 0x10 is 0xFF, just like the erased flash, so the two bytes at
        // 0x20 are what prove that the image was written.
        std::vector<uint8_t> image = Image(0x2000, {{0x10, 0x1234}});
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), 0x2000, KOP_TAMB_IMAGE_OVERWRITE_MACS, nullptr),
                  KOP_SUCCESS);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), Flash().Flash.begin()));
        // Without the overwrite flag the device's addresses would have to be preserved, which a
        // write of the image as it stands cannot do.
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), 0x2000, 0, nullptr), KOP_NOT_IMPLEMENTED)
            << "the MAC addresses cannot be kept";
        CloseModule();
    }
}

TEST_F(TambFlashModTest, WholeFlashEraseThroughFlswOrBitBanged) {
    const struct {
        const char* name;
        std::string keys;
        bool reject;
        bool erased;
    } cases[] = {
        {"firmware valid", "", false, true},
        {"firmware corrupted: the hold is cleared first", "fwsm=0", false, true},
        // The model has no chip on the bit-banged pins: that erase fails and its status is the answer.
        {"FLSW refuses: bit-banged", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(kYelkId, c.keys));
        // A marker well inside the 2 MB tells an erased flash from an untouched one.
        Flash().Flash[0x150000] = 0x12;
        // All bits are set beforehand so that the clearing of bit 19 can be seen.
        Model().Regs().Poke(0x12044, 0xFFFFFFFF);
        Flash().RejectCommands = c.reject;
        // Commands sent before this point are subtracted, so only those of the erase are counted.
        const size_t before = Flash().Commands.size();
        const uint32_t status = KopEraseFlashImage(Handle);
        if (c.erased) {
            EXPECT_EQ(status, KOP_SUCCESS);
            // Bit 19 is the hold: it must be cleared when the firmware is corrupted and left alone
            // when it is valid. Empty keys stand for the valid case.
            EXPECT_EQ(Model().Regs().Peek(0x12044) & (1u << 19), c.keys.empty() ? 1u << 19 : 0u);
        } else {
            EXPECT_NE(status, KOP_SUCCESS);
        }
        EXPECT_EQ(Flash().Flash[0x150000], c.erased ? 0xFF : 0x12);
        // A successful erase takes a single command for the whole flash. A refused one leaves no
        // entry in the model's list, hence 0.
        EXPECT_EQ(Flash().Commands.size() - before, c.erased ? 1u : 0u);
        if (c.erased) {
            EXPECT_EQ(Flash().Commands.back().Opcode, 3u);
        }
        CloseModule();
    }
}

TEST_F(TambFlashModTest, FlashLockNotHadInTenTriesTimesOutAfterEightSeconds) {
    // The key keeps the lock bits on the firmware's side, so the driver cannot get the lock
    // however often it tries.
    ASSERT_NO_FATAL_FAILURE(Open(kYelkId, "swfw_firmware=0xFFFF"));
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_SUCCESS) << "reads take no lock";
    KopReleaseFlashOwnership(Handle);
    const uint64_t start = Host->host().NowNanoseconds();
    // The second argument asks for write access, which needs the lock, whereas the 0 above asks
    // for reading only.
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_TIMEOUT_ERROR);
    // 8,000,000,000 ns are 8 seconds of virtual time. This is a lower bound, so longer waits
    // between the tries would still pass.
    EXPECT_GE(Host->host().NowNanoseconds() - start, 8000000000ull);
}

}  // namespace tambflashmod_test
