// Tovik and Sarvo-family module updates and combo-image writes against the emulated adapter: what a
// write leaves in the flash (read back through the module reads and the model's flash bytes) and in
// the shadow-RAM pointer words, the image-update bit of SW_FW_SYNC, the firmware's authentication,
// and the slots the open installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_flash_hif.h"
#include "../adapters/module3/dravo_flash_module.h"
#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_sarvo_fw.h"
#include "../adapters/module3/dravo_sarvo.h"
#include "devices/dravo/dravoimage.h"
#include "devices/dravo/dravoimage_sarvo.h"
#include "devices/dravo/dravostate.h"
#include "kop.h"
#include "support/dravohifflash.h"
#include "support/dravomodule.h"
#include "support/loglines.h"

namespace dravo_flashmodule_write_test {

namespace {

namespace layout = emu::dravoimage;
namespace sarvo = emu::sarvoimage;

constexpr uint32_t kBigBar = 0x400000;
constexpr uint32_t kTovikModule = 0x40000;  // 256 KB modules on Tovik
constexpr uint16_t kTovikFirmwareAt = 0x8040, kTovikFreeAreaAt = 0x8080;

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<uint8_t> Pattern(uint32_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

class DravoFlashModuleWriteTest : public DravoHifFlashTest {
protected:
    std::vector<std::string> Lines(DebugLogCapture& log) { return log.Lines(Host->host()); }

    // Tovik with the manageability firmware at 256 KB and the free area at 512 KB.
    void OpenTovik() {
        ASSERT_EQ(OpenModule({.Bar0Bytes = kBigBar}), KOP_SUCCESS);
        Adapter().SetWord(layout::kWordFirmware, kTovikFirmwareAt);
        Adapter().SetWord(layout::kWordTovikFreeArea, kTovikFreeAreaAt);
        ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    }
    std::vector<uint8_t> ReadModule(uint32_t module, uint32_t length) {
        std::vector<uint8_t> bytes(length, 0);
        EXPECT_EQ(KopReadFlashModule(Handle, module, 0, bytes.data(), length), KOP_SUCCESS);
        return bytes;
    }
    bool ChecksumValid() {
        return KopValidateEepromChecksum(Handle) == KOP_SUCCESS;
    }

    // A Sarvo adapter holding the built image: 64 KB modules, the free area at 1 MB.
    emu::EmuSarvoImage PlaceSarvo(const std::string& keys = "") {
        OpenSarvo(keys);
        emu::EmuSarvoImage built;
        built.FpaSize4K = 0x10;
        emu::DravoPlaceSarvoImage(Adapter(), built);
        return built;
    }
    // The built image with new contents in the modules past their headers.
    static std::vector<uint8_t> NewSarvoImage(const emu::EmuSarvoImage& built) {
        std::vector<uint8_t> image = emu::DravoBuildSarvoImage(built);
        for (const emu::EmuSarvoModule* m : {&built.Phy, &built.OptionRom, &built.Firmware}) {
            for (uint32_t i = 0x1000; i < 0x1100; ++i) image[m->At + i] = static_cast<uint8_t>(0xA0 + m->Id + i);
        }
        return image;
    }
};

}  // namespace

// The open installs the writers: Tovik's from the filler, the Sarvo family's from the flash map by
// programming mode.
TEST_F(DravoFlashModuleWriteTest, Slots_ByGenerationAndProgrammingMode) {
    ASSERT_EQ(OpenModule({.Bar0Bytes = kBigBar}), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.UpdateFlashModule, &_KopTovikUpdateFlashModule);
    EXPECT_EQ(Handle->Functions.WriteSharedFlashImageEx, &_KopTovikWriteSharedFlashImageEx);
    EXPECT_EQ(Handle->Functions.ReloadPhyImage, &_KopTovikReloadPhyImage);
    CloseModule();

    const struct {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        decltype(KOP_ADAPTER_FUNCTIONS::WriteFlashImage) Write;
        decltype(KOP_ADAPTER_FUNCTIONS::VerifyFlash) Verify;
        bool Reload;
    } cases[] = {
        {"Sarvo, normal", kDravoSarvoDevice, "", _KopSarvoWriteProtectedFlashImage, _KopVerifyFlash, true},
        {"Sarvo, bit-banged", kDravoSarvoDevice, "fla_firmware=0 fwsm=0x8000", _KopSarvoDebugWriteFlashImage,
         _KopSarvoDebugVerifyFlash, true},
        {"SarvoEM_x, normal", 0x3075, "", _KopSarvoWriteProtectedFlashImage, _KopVerifyFlash, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys, .Bar0Bytes = kBigBar}), KOP_SUCCESS);
        uint32_t size = 0;
        KopGetFlashSize(Handle, &size);  // the map step installs the family's routines
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(f.UpdateFlashModule, &_KopSarvoUpdateFlashModule);
        EXPECT_EQ(f.WriteSharedFlashImageEx, &_KopSarvoWriteSharedFlashImageEx);
        EXPECT_EQ(f.WriteFlashImage, c.Write);
        EXPECT_EQ(f.VerifyFlash, c.Verify);
        EXPECT_EQ(f.ReloadPhyImage != nullptr, c.Reload);
        CloseModule();
    }
}

// A partial update rewrites the whole module with the new bytes merged in; on Tovik the firmware
// module goes to the free area and words 15 and 62 exchange, with a valid checksum after.
TEST_F(DravoFlashModuleWriteTest, TovikPartialUpdate_MergedIntoTheFreeAreaAndPointersExchanged) {
    OpenTovik();
    const std::vector<uint8_t> old_module = Pattern(0x2000, 0x10);
    Adapter().Flash.WriteRange(0x40000, old_module);
    const std::vector<uint8_t> patch = Pattern(16, 0xC0);
    std::vector<uint8_t> data = patch;

    EXPECT_EQ(Handle->Functions.UpdateFlashModule(Handle, 21, 0x100, data.data(), 16), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(layout::kWordFirmware), kTovikFreeAreaAt);
    EXPECT_EQ(Adapter().Word(layout::kWordTovikFreeArea), kTovikFirmwareAt);
    EXPECT_TRUE(ChecksumValid());

    std::vector<uint8_t> want = old_module;
    want.resize(kTovikModule, 0xFF);
    std::copy(patch.begin(), patch.end(), want.begin() + 0x100);
    EXPECT_EQ(FlashBytes(0x80000, kTovikModule), want);
    EXPECT_EQ(ReadModule(21, kTovikModule), want);
    // The old module, now the free area, is left as it was.
    EXPECT_EQ(FlashBytes(0x40000, 0x2000), old_module);
}

// Modules 7 and 9 are rewritten in place; 9 then reloads the PHY image (a 1 s wait).
TEST_F(DravoFlashModuleWriteTest, TovikOptionRomAndPhy_RewrittenInPlace) {
    OpenTovik();
    Adapter().SetWord(5, 0x8010);
    Adapter().SetWord(4, 0x8020);
    for (const uint32_t module : {7u, 9u}) {
        SCOPED_TRACE(module);
        const uint32_t at = module == 7 ? 0x10000 : 0x20000;
        std::vector<uint8_t> data = Pattern(0x1000, static_cast<uint8_t>(module));
        const uint64_t before = Now();
        EXPECT_EQ(KopUpdateFlashModule(Handle, module, data.data(), 0x1000), KOP_SUCCESS);
        EXPECT_EQ(FlashBytes(at, 0x1000), data);
        EXPECT_EQ(Adapter().Word(5), 0x8010);
        EXPECT_EQ(Adapter().Word(4), 0x8020);
        EXPECT_EQ(Adapter().Word(layout::kWordTovikFreeArea), kTovikFreeAreaAt);
        EXPECT_EQ(Now() - before >= 1'000'000'000ull, module == 9);
    }
}

TEST_F(DravoFlashModuleWriteTest, TovikUpdate_Refusals) {
    OpenTovik();
    std::vector<uint8_t> data(32, 0x5A);
    const struct {
        const char* Name;
        uint32_t Module, Offset, Length;
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {"module 12", 12, 0, 32, KOP_MODULE_DOES_NOT_SUPPORT_DEVICE, nullptr},
        {"past the module's end", 21, kTovikModule - 16, 32, KOP_FLASH_IMAGE_BAD,
         "Error: Requested Offset+BufferSize overlaps module size."},
        {"offset at the end", 21, kTovikModule, 1, KOP_FLASH_IMAGE_BAD, nullptr},
        {"no bytes", 21, 0, 0, KOP_INVALID_PARAMETER, nullptr},
    };
    const std::vector<uint8_t> flash_before = FlashBytes(0, 0xC0000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        EXPECT_EQ(_KopTovikUpdateFlashModule(Handle, c.Module, c.Offset, data.data(), c.Length), c.Status);
        const std::vector<std::string> lines = Lines(log);
        if (c.Line != nullptr) {
            EXPECT_TRUE(HasLine(lines, c.Line));
        }
    }
    EXPECT_EQ(FlashBytes(0, 0xC0000), flash_before);
    EXPECT_EQ(Adapter().Word(layout::kWordFirmware), kTovikFirmwareAt);
    // A module read that fails leaves the partial update with nothing written.
    Adapter().SetWord(layout::kWordFirmware, 0x8000 | 0xFF);
    EXPECT_EQ(_KopTovikUpdateFlashModule(Handle, 21, 0x10, data.data(), 4), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(Adapter().Word(layout::kWordTovikFreeArea), kTovikFreeAreaAt);
}

// An accepted module 21: staged in the free area, authenticated (the firmware exchanges words 58
// and 64), applied through 0x38, and the saved shadow RAM written back around the new pointers.
TEST_F(DravoFlashModuleWriteTest, SarvoFirmwareUpdate_AuthenticatedAppliedAndShadowRamRestored) {
    const emu::EmuSarvoImage built = PlaceSarvo();
    const uint16_t firmware_word = Adapter().Word(sarvo::kFirmwarePointer);
    const uint16_t fpa_word = Adapter().Word(sarvo::kFpaPointer);
    std::vector<uint8_t> data = emu::DravoBuildSarvoImage(built);
    data.erase(data.begin(), data.begin() + built.Firmware.At);
    data.resize(0x10000);
    for (uint32_t i = 0x1000; i < 0x1100; ++i) data[i] = static_cast<uint8_t>(i * 3);

    EXPECT_EQ(KopUpdateFlashModule(Handle, 21, data.data(), static_cast<uint32_t>(data.size())), KOP_SUCCESS);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_AUTHENTICATE), 1u);
    EXPECT_EQ(Commands(KOP_DRAVO_HIF_APPLY_FIRMWARE), 1u);
    // The write-back keeps the pointers the firmware exchanged.
    uint16_t word = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, sarvo::kFirmwarePointer, &word), KOP_SUCCESS);
    EXPECT_EQ(word, fpa_word);
    ASSERT_EQ(KopReadEeprom16(Handle, sarvo::kFpaPointer, &word), KOP_SUCCESS);
    EXPECT_EQ(word, firmware_word);
    EXPECT_EQ(FlashBytes(built.FpaAt, 0x10000), data);
    EXPECT_EQ(ReadModule(21, 0x10000), data);
    uint32_t sync = 0;
    KopReadMacRegister32(Handle, State()->hw.reg_map[DRAVO_REG_SW_FW_SYNC], &sync);
    EXPECT_EQ(sync & 0x200u, 0u);
}

// Another tool's image update (SW_FW_SYNC bit 9) stops the module write before anything is written;
// a refused authentication leaves the pointers as they were.
TEST_F(DravoFlashModuleWriteTest, SarvoModuleWrite_HeldUpdateBitAndRefusedAuthentication) {
    const struct {
        const char* Name;
        std::string Keys;
        uint32_t WriteStatus;
        bool Staged;
    } cases[] = {
        {"update bit held", "swfw_stale=left swfw_stale_bits=0x200", KOP_DIFFERENT_INSTANCE_IMAGE_UPDATE_PROGRESS,
         false},
        {"authentication refused", "fw_auth=refused", KOP_FLASHIMAGE_AUTHENTICATION_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const emu::EmuSarvoImage built = PlaceSarvo(c.Keys);
        const std::vector<uint8_t> flash_before = FlashBytes(0, built.FlashBytes);
        std::vector<uint8_t> data = Pattern(0x2000, 0x33);
        uint32_t length = 0x2000;
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        EXPECT_EQ(_KopSarvoWriteFlashModule(Handle, 9, data.data(), &length), c.WriteStatus);
        EXPECT_EQ(HasLine(Lines(log), "Another image update in progress, wait until it's finished and retry"),
                  !c.Staged);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_WRITE) != 0, c.Staged);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_AUTHENTICATE) != 0, c.Staged);
        if (!c.Staged) {
            EXPECT_EQ(FlashBytes(0, built.FlashBytes), flash_before);
        }
        // The other tool's bit stays as that tool left it; this write's own is cleared again.
        EXPECT_EQ((Adapter().SwFwSync & 0x200u) != 0, !c.Staged);
        EXPECT_EQ(Adapter().Word(sarvo::kPhyPointer), 0x8000 | built.Phy.At / 4096);
        EXPECT_EQ(Adapter().Word(sarvo::kFpaPointer), 0x8000 | built.FpaAt / 4096);
        // Through the update slot every failed module write reads as a failed flash write.
        EXPECT_EQ(KopUpdateFlashModule(Handle, 9, data.data(), length), KOP_FLASH_WRITE_FAILED);
        CloseModule();
    }
}

// A Sarvo combo image: validated, the shadow RAM written with the device's free area, the modules
// updated one by one through the firmware, and the shadow RAM written again with the free area the
// exchanges left.
TEST_F(DravoFlashModuleWriteTest, SarvoComboWrite_ModulesAndShadowRamReadBack) {
    const emu::EmuSarvoImage built = PlaceSarvo();
    std::vector<uint8_t> image = NewSarvoImage(built);
    const std::vector<uint8_t> original = image;
    // A word of the image's bank that only the shadow-RAM write carries.
    image[2 * 30] = 0x34;
    image[2 * 30 + 1] = 0x12;

    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0,
                                         &DravoHifFlashTest::RecordProgress),
              KOP_SUCCESS);
    // Modules 7, 9, 12 (empty in this image) and 21; the dispatcher adds its own 100 at the end.
    const std::vector<uint8_t> progress = {0, 25, 50, 100, 100};
    EXPECT_EQ(Progress(), progress);
    for (const emu::EmuSarvoModule* m : {&built.OptionRom, &built.Phy, &built.Firmware}) {
        SCOPED_TRACE(m->Id);
        const std::vector<uint8_t> want(original.begin() + m->At, original.begin() + m->At + 0x10000);
        EXPECT_EQ(ReadModule(m->Id == 0x15 ? 21 : m->Id, 0x10000), want);
    }
    uint16_t word = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, 30, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x1234);
    // The free area is the last module's old place (the firmware's), with the device's size.
    ASSERT_EQ(KopReadEeprom16(Handle, sarvo::kFpaPointer, &word), KOP_SUCCESS);
    EXPECT_EQ(word, Adapter().Word(sarvo::kFpaPointer));
    EXPECT_NE(word, 0x8000 | built.FpaAt / 4096);
    ASSERT_EQ(KopReadEeprom16(Handle, sarvo::kFpaSize, &word), KOP_SUCCESS);
    EXPECT_EQ(word, built.FpaSize4K);
    for (const uint32_t pointer : {sarvo::kPhyPointer, sarvo::kOptionRomPointer, sarvo::kFirmwarePointer}) {
        EXPECT_NE(Adapter().Word(pointer), Adapter().Word(sarvo::kFpaPointer)) << pointer;
    }
}

// Validation comes first, and a failing module stops the write with its number.
TEST_F(DravoFlashModuleWriteTest, SarvoComboWrite_ValidationAndAFailingModule) {
    const struct {
        const char* Name;
        std::string Keys;
        uint32_t Flags;
        bool KeyChanged;
        uint32_t Status;
        uint32_t Authentications;
    } cases[] = {
        {"image fails validation", "", 0, true, KOP_FLASH_IMAGE_BAD, 0},
        {"validation skipped", "", 0x20, true, KOP_SUCCESS, 3},
        {"option ROM refused", "fw_auth=refused", 0, false, KOP_DRAVO_MODULE_UPDATE_FAILED_BASE + 7, 1},
        {"option ROM left out", "", 0x4, false, KOP_SUCCESS, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const emu::EmuSarvoImage built = PlaceSarvo(c.Keys);
        std::vector<uint8_t> image = NewSarvoImage(built);
        if (c.KeyChanged) image[built.Phy.At + sarvo::kHeaderKey] ^= 1;
        EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), c.Flags,
                                             nullptr),
                  c.Status);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_AUTHENTICATE), c.Authentications);
        if (c.Authentications == 0) {
            EXPECT_EQ(Commands(KOP_DRAVO_HIF_FLASH_WRITE), 0u);
        }
        CloseModule();
    }
}

// Tovik's combo write: the firmware module through the free area, then the image's bank as the
// shadow RAM, keeping the exchanged pointers.
TEST_F(DravoFlashModuleWriteTest, TovikComboWrite_FirmwareThenShadowRam) {
    OpenTovik();
    Adapter().SetWord(layout::kWordConfig5, 0x8010);  // the device's option ROM sizes the image's
    std::vector<uint16_t> words =
        emu::DravoBuildImage({.Empty = {layout::kWordConfig4, layout::kWordConfig5}, .Combo = true, .LargeRegion = true});
    words[layout::kWordVersion] = 0x4321;
    std::vector<uint8_t> image;
    for (const uint16_t w : words) {
        image.push_back(static_cast<uint8_t>(w));
        image.push_back(static_cast<uint8_t>(w >> 8));
    }
    const uint32_t firmware = 0x2000;  // word 15 of the image's bank: 0x8002
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
              KOP_SUCCESS);
    const std::vector<std::string> lines = Lines(log);
    EXPECT_TRUE(HasLine(lines, "Warning: Empty module pointer 7"));
    EXPECT_EQ(Adapter().Word(layout::kWordFirmware), kTovikFreeAreaAt);
    EXPECT_EQ(Adapter().Word(layout::kWordTovikFreeArea), kTovikFirmwareAt);
    EXPECT_EQ(Adapter().Word(layout::kWordVersion), 0x4321);
    const std::vector<uint8_t> want(image.begin() + firmware, image.begin() + firmware + kTovikModule);
    EXPECT_EQ(ReadModule(21, kTovikModule), want);
    EXPECT_TRUE(ChecksumValid());
}

// Module 22 of the embedded variants has the free area's pointer word: its update is staged where
// word 64 points, which is where the module lives, and the firmware's authentication moves nothing. A
// refused authentication finds the module that was there back in place.
TEST_F(DravoFlashModuleWriteTest, EmbeddedModule22_StagedWhereWord64PointsAndKeptOnRefusal) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"", KOP_SUCCESS}, {"fw_auth=refused", KOP_FLASH_WRITE_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenModule({.Device = 0x3070, .Keys = c.Keys, .Bar0Bytes = 0x400000}), KOP_SUCCESS);
        emu::EmuSarvoImage built;
        built.FpaSize4K = 0x10;
        emu::DravoPlaceSarvoImage(Adapter(), built);
        const std::vector<uint8_t> before = FlashBytes(built.FpaAt, 0x2000);
        std::vector<uint8_t> data = Pattern(0x2000, 0x22);
        EXPECT_EQ(KopUpdateFlashModule(Handle, 22, data.data(), 0x2000), c.Status);
        EXPECT_EQ(FlashBytes(built.FpaAt, 0x2000), c.Status == KOP_SUCCESS ? data : before);
        EXPECT_EQ(Commands(KOP_DRAVO_HIF_AUTHENTICATE), 1u);
        EXPECT_EQ(Adapter().Word(sarvo::kFpaPointer), 0x8000 | built.FpaAt / 4096);
        EXPECT_EQ(Adapter().Word(sarvo::kFirmwarePointer), 0x8000 | built.Firmware.At / 4096);
        // Its size is 8 KB.
        std::vector<uint8_t> more(0x2001, 0);
        EXPECT_EQ(KopUpdateFlashModule(Handle, 22, more.data(), 0x2001), KOP_FLASH_IMAGE_BAD);
        CloseModule();
    }
}

namespace {

// A 32 KB Sarvo image whose second bank is the valid one, with a port-0 LAN block at word 0x80 that
// holds an address of its own, and checksum word 0.
constexpr uint32_t kDebugImageBytes = 0x8000;
std::vector<uint8_t> DebugImage() {
    emu::EmuSarvoImage built;
    built.FlashBytes = kDebugImageBytes;
    built.FirstBankValid = false;
    built.Phy.Bytes = built.OptionRom.Bytes = built.Firmware.Bytes = 0;
    std::vector<uint8_t> image = emu::DravoBuildSarvoImage(built);
    const auto put = [&](uint32_t word, uint16_t value) {
        image[sarvo::kSarvoBankBytes + 2 * word] = static_cast<uint8_t>(value);
        image[sarvo::kSarvoBankBytes + 2 * word + 1] = static_cast<uint8_t>(value >> 8);
    };
    put(layout::kWordLan0, 0x80);
    for (uint32_t w = 0x80; w < 0x84; ++w) put(w, 0x1111);
    put(layout::kWordChecksum, 0);
    return image;
}

std::vector<uint16_t> ValidBankWords(const std::vector<uint8_t>& image) {
    std::vector<uint16_t> words(sarvo::kSarvoBankWords);
    for (uint32_t w = 0; w < words.size(); ++w) {
        const uint32_t at = sarvo::kSarvoBankBytes + 2 * w;
        words[w] = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
    }
    return words;
}

}  // namespace

// The debug-mode preparation changes the caller's image: the device's LAN address and the shadow-RAM
// checksum of the bank that results.
TEST_F(DravoFlashModuleWriteTest, SarvoDebugImage_DeviceAddressAndChecksumInTheValidBank) {
    OpenSarvo();
    uint16_t device_block = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, layout::kWordLan0, &device_block), KOP_SUCCESS);
    ASSERT_TRUE(device_block != 0 && device_block != 0xFFFF);
    uint16_t device_address[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(KopReadEeprom16(Handle, device_block + 1 + i, &device_address[i]), KOP_SUCCESS);
    }
    std::vector<uint8_t> image = DebugImage();
    const std::vector<uint8_t> first_bank(image.begin(), image.begin() + sarvo::kSarvoBankBytes);
    EXPECT_EQ(_KopSarvoPrepareDebugImage(Handle, image.data(), kDebugImageBytes), KOP_SUCCESS);
    std::vector<uint16_t> words = ValidBankWords(image);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(words[0x81 + i], device_address[i]) << i;
    EXPECT_EQ(words[0x80], 0x1111);
    const uint16_t checksum = words[layout::kWordChecksum];
    EXPECT_NE(checksum, 0);
    words[layout::kWordChecksum] = 0;
    EXPECT_EQ(checksum, dravo_calc_checksum_Sarvo(&State()->hw, words.data(), sarvo::kSarvoBankWords));
    EXPECT_TRUE(std::equal(first_bank.begin(), first_bank.end(), image.begin()));

    // An image without a valid bank is refused before the flash is touched.
    std::vector<uint8_t> blank(kDebugImageBytes, 0xFF);
    const std::vector<uint8_t> flash_before = FlashBytes(0, kDebugImageBytes);
    EXPECT_EQ(_KopSarvoDebugWriteFlashImage(Handle, blank.data(), kDebugImageBytes, nullptr), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(FlashBytes(0, kDebugImageBytes), flash_before);
}

// With the flash reached over FLA's pins the prepared image goes to the flash as a whole.
TEST_F(DravoFlashModuleWriteTest, SarvoDebugWrite_PreparedImageOverTheBitBangedFlash) {
    OpenSarvo("fla_firmware=0 fwsm=0x8000 flash_size=0x10000");
    ASSERT_EQ(KopGetFlashProgrammingMode(Handle), 1u);
    std::vector<uint8_t> image = DebugImage();
    EXPECT_EQ(KopWriteFlashImage(Handle, image.data(), kDebugImageBytes, nullptr), KOP_SUCCESS);
    EXPECT_NE(ValidBankWords(image)[layout::kWordChecksum], 0);
    EXPECT_EQ(FlashBytes(0, kDebugImageBytes), image);
}

// Without a firmware pointer on the device the Tovik image goes to the device core's generic shared
// write instead of the module-by-module write, and its failure is the result.
TEST_F(DravoFlashModuleWriteTest, TovikComboWrite_CorruptedPointersTakeTheGenericWrite) {
    OpenTovik();
    Adapter().SetWord(layout::kWordFirmware, 0xFFFF);
    Adapter().SetWord(layout::kWordConfig5, 0xFFFF);  // the generic write's option-ROM lookup fails
    const std::vector<uint16_t> words = emu::DravoBuildImage({.Combo = true});
    std::vector<uint8_t> image;
    for (const uint16_t w : words) {
        image.push_back(static_cast<uint8_t>(w));
        image.push_back(static_cast<uint8_t>(w >> 8));
    }
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    EXPECT_EQ(KopWriteSharedFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
              KOP_FLASH_IMAGE_BAD);
    const std::vector<std::string> lines = Lines(log);
    EXPECT_TRUE(HasLine(lines, "Shadow RAM pointer corrupted!"));
    EXPECT_TRUE(HasLine(lines, "Pointers corrupted"));
    EXPECT_TRUE(HasLine(lines, "Generic write shared flash failed with C86A2010"));
    EXPECT_FALSE(HasLine(lines, "_KopTovikWriteProtectedFlashImageEx"));
}

TEST_F(DravoFlashModuleWriteTest, ReloadPhyImage_TogglesTheReloadBitAndWaitsASecond) {
    OpenTovik();
    const uint64_t before = Now();
    EXPECT_EQ(KopReloadPhyImage(Handle), KOP_SUCCESS);
    EXPECT_GE(Now() - before, 1'000'000'000ull);
    uint32_t grc = 0;
    KopReadMacRegister32(Handle, State()->hw.reg_map[DRAVO_REG_GRC], &grc);
    EXPECT_EQ(grc & 0x40u, 0u);
}

}  // namespace dravo_flashmodule_write_test
