// The flash of MAC ids 30 and 31 through module 0 on the emulated ports: the flash identified from
// FLOP and EECD, by trial commits, or as shared and protected; the whole-chip erase through FLA;
// MAC id 31's later verification start; the
// NVM image words an image write derives from the flash; and the manageability CRC rules of ids 20,
// 30 and 40.
// Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module0/tamb_flash.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "kopdeviceids.h"
#include "kopflash.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambdromiflash_test {

namespace {

constexpr uint16_t kDromi = 0x0A0D;  // MAC type 13, MAC id 20
constexpr uint16_t kNuvet = 0x0A0F;  // MAC type 15, MAC id 30
constexpr uint16_t kKesso = 0x0A10;  // MAC type 16, MAC id 31
constexpr uint16_t kTovrem = 0x0A12; // MAC type 18, MAC id 40
constexpr uint32_t kFlashInit = KOP_TAMB_INIT_FLASH | KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kFlashWriteFailed = 0xC86A2051;
// Id 31 finds its flash in the second memory BAR only when the function has a third one.
#define TAMB_DROMIFLASH_BAR3 "bar3=mem32:0xF0200000:0x1000 "
// A 64 KB Pilsa-class flash shared with the NVM (the flash BAR's size).
constexpr const char* kPilsa = TAMB_DROMIFLASH_BAR3 "nvm=flash flash=spi:0x4242 flash_size=0x10000 ";

class TambDromiFlashTest : public TambModuleTest {
protected:
    uint32_t Open(uint16_t device, const std::string& keys, uint32_t flags = kFlashInit) {
        return OpenModule({.Keys = keys, .InitFlags = flags, .Function = TambFunctionOf(device)});
    }
    emu::EmuFlashBytes& Chip() { return Model().Adapter().SpiFlash->Memory; }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    void FillChip(uint8_t seed) {
        for (size_t i = 0; i < Chip().size(); ++i) Chip().Write(i, static_cast<uint8_t>(seed + i * 7));
    }
};

}  // namespace

// Ids 30 and 31 with the NVM in flash: a valid NVM names the chip through FLOP's chip-erase opcode
// and its size through EECD; a blank one finds it by committing trial images until the NVM banks
// read erased (a commit erases them only with the chip's own sector-erase opcode in FLOP; none
// fits: no flash); a protected one (EECD bit 9 clear) takes its row from FLOP's sector-erase opcode.
TEST_F(TambDromiFlashTest, Identification_ConfiguredTrialOrSharedAndProtected) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint16_t Id;      // FlashId afterwards
        uint16_t ChipId;  // the chip row applied
        uint32_t Size;
    } cases[] = {
        {"configured 0xC7", kNuvet, "flop=0xD7C7", 0x9D86, 0x9D86, 0x10000},
        {"configured 0x62", kKesso, "flop=0x0062", 0x1F86, 0x1F86, 0x10000},
        {"configured 0x60", kKesso, "flop=0x2060", 0xBF86, 0xBF86, 0x10000},
        {"configured 0x00", kNuvet, "flop=0x0000", 0x2086, 0x2086, 0x10000},
        {"trial, 0x20 sectors", kNuvet, "flash_nvm_valid=0", 0xBF86, 0xBF86, 0x100000},
        {"trial, 0xD7 sectors", kKesso, "flash_nvm_valid=0 flash_small=0xD7:0x1000", 0x9D86, 0x9D86, 0x100000},
        {"trial, no sectors fit", kNuvet, "flash_nvm_valid=0 flash_small=0x52:0x1000", 0, 0xFDFD, 0},
        {"protected, 0xD7", kNuvet, "flash_protected=1 flop=0xD700", KOP_MAKER_VENDOR_ID, 0x9D00, 0x80000},
        {"protected, 0xDB", kKesso, "flash_protected=1 flop=0xDB00", KOP_MAKER_VENDOR_ID, 0x2000, 0x80000},
        {"protected, 0x20", kKesso, "flash_protected=1 flop=0x2000", KOP_MAKER_VENDOR_ID, 0xBF00, 0x80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open(c.Device, std::string(kPilsa) + c.Keys), KOP_SUCCESS);
        const KOP_FLASH_INFORMATION& flash = Handle->FlashInformation;
        EXPECT_EQ(flash.FlashId, c.Id);
        EXPECT_EQ(flash.ChipId, c.ChipId);
        EXPECT_EQ(flash.FlashSize, c.Size);
        CloseModule();
    }
}

// The Pilsa-class ids erase the whole chip through FLA in 3 s with writes off in EECD; a shared
// and protected flash is refused untouched.
TEST_F(TambDromiFlashTest, PilsaErase_ThroughFlaOrRefused) {
    for (const char* flop : {"flop=0xD7C7", "flop=0x0062", "flop=0x2060"}) {
        SCOPED_TRACE(flop);
        ASSERT_EQ(Open(kNuvet, std::string(kPilsa) + flop), KOP_SUCCESS);
        FillChip(1);
        const uint64_t before = Now();
        EXPECT_EQ(_KopTambPilsaEraseFlashImage(Handle), KOP_SUCCESS);
        EXPECT_GE(Now() - before, 3'000'000'000u);
        EXPECT_LT(Now() - before, 3'100'000'000u);
        EXPECT_EQ(Model().Dromi->Erases, 1u);
        EXPECT_EQ(Chip().Read(0x1234), 0xFF);
        EXPECT_EQ(Chip().Read(0xFFFF), 0xFF);
        EXPECT_EQ(Model().Peek(0x10) & 0x30u, 0x10u) << "writes disabled afterwards";
        CloseModule();
    }
    ASSERT_EQ(Open(kNuvet, std::string(kPilsa) + "flash_protected=1 flop=0xD700"), KOP_SUCCESS);
    FillChip(1);
    EXPECT_EQ(_KopTambPilsaEraseFlashImage(Handle), kFlashWriteFailed);
    EXPECT_EQ(Model().Dromi->Erases, 0u);
    EXPECT_EQ(Chip().Read(0x1234), static_cast<uint8_t>(1 + 0x1234 * 7));
}

// Only id 31 verifies from 0x2000 bytes further on.
TEST_F(TambDromiFlashTest, VerifyStartOffset_Id31Only) {
    for (const auto& [device, expected] : {std::pair{kKesso, 0x2010u}, std::pair{kNuvet, 0x10u}}) {
        ASSERT_EQ(Open(device, "flash=spi:0xEF40 flash_size=0x10000", KOP_TAMB_INIT_EEPROM), KOP_SUCCESS);
        uint32_t start = 0x10;
        EXPECT_EQ(_KopTambGetFlashVerifyStartOffset(Handle, nullptr, 0, &start), KOP_SUCCESS);
        EXPECT_EQ(start, expected);
        CloseModule();
    }
}

// An image written to ids 30 and 31 with the NVM in flash takes the flash's opcodes, sector size
// and (id 31) size code into words 0x11, 0x12, 0x4A and 0x0F.
TEST_F(TambDromiFlashTest, ImageWrite_WordsFromTheFlash) {
    const struct {
        uint16_t Device;
        uint16_t Word0F, Word12;
    } cases[] = {{kNuvet, 0xFFFF, 0x7E57}, {kKesso, 0xF9FF, 0x7ED7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(Open(c.Device, std::string(kPilsa) + "eeprom_words=2048 flop=0xD7C7"), KOP_SUCCESS);
        std::vector<uint16_t> image(2048, 0xFFFF);
        image[0x0F] = 0xFFFF;
        image[0x11] = 0x1234;
        image[0x12] = 0xFFFF;
        image[0x4A] = 0x1111;
        ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr),
                  KOP_SUCCESS);
        ASSERT_GE(Words().size(), 0x4Bu);
        EXPECT_EQ(Words()[0x0F], c.Word0F) << "64 KB: code 9 on id 31";
        EXPECT_EQ(Words()[0x11], 0xD734) << "the sector-erase opcode";
        EXPECT_EQ(Words()[0x12], c.Word12);
        EXPECT_EQ(Words()[0x4A], 0xC700) << "the chip-erase opcode";
        CloseModule();
    }
}

// The manageability CRC rules of ids 20, 30 and 40, run on an image: each writes its ASF area CRC
// into the word its rule names and nothing else; a module pointer of 0xFFFF fails the update.
TEST_F(TambDromiFlashTest, ManageabilityCrcs_ByMacId) {
    constexpr uint32_t kNoWord = 0;
    const struct {
        const char* Name;
        uint16_t Device;
        std::vector<std::pair<uint16_t, uint16_t>> Set;  // image words set before the update
        uint32_t Result;
        uint32_t CrcWord;  // the one word the update may change
    } cases[] = {
        {"id 30, area at 0x40", kNuvet, {{0x10, 0x0000}}, KOP_SUCCESS, 0xF7},
        {"id 30, area at 0x80", kNuvet, {{0x10, 0x0001}}, KOP_SUCCESS, 0x137},
        {"id 20", kDromi, {{0xFC, 0xFFFF}}, KOP_SUCCESS, 0xF7},
        {"id 20, bad pointer", kDromi, {{0xFA, 0xFFFF}}, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, 0xF7},
        {"id 20, mode 2", kDromi, {{0x13, 0x0200}, {0xFC, 0xFFFF}}, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, 0xF7},
        {"id 40, area at 0x100", kTovrem, {{0x44, 0x0100}}, KOP_SUCCESS, 0x1B7},
        {"id 40, no area", kTovrem, {}, KOP_SUCCESS, kNoWord},
        {"id 40, bad pointer", kTovrem, {{0x45, 0xFFFF}}, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, kNoWord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Open(c.Device, "", KOP_TAMB_INIT_EEPROM), KOP_SUCCESS);
        std::vector<uint16_t> image(0x200);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint16_t>(i * 0x0101 + 0x2B);
        for (const uint16_t pointer : {0x13, 0x44, 0x45, 0x46, 0x47, 0x48, 0xFA, 0xFB, 0xFC, 0xFD}) image[pointer] = 0;
        for (const auto& [word, value] : c.Set) image[word] = value;
        const std::vector<uint16_t> before = image;
        EXPECT_EQ(KopUpdateManageabilityCrcs(Handle, image.data(), static_cast<uint32_t>(image.size())), c.Result);
        for (size_t i = 0; i < image.size(); ++i) {
            if (i != c.CrcWord) {
                EXPECT_EQ(image[i], before[i]) << i;
            }
        }
        if (c.Result == KOP_SUCCESS && c.CrcWord != kNoWord) {
            EXPECT_NE(image[c.CrcWord], before[c.CrcWord]);
            EXPECT_EQ(image[c.CrcWord] & 0xFF, before[c.CrcWord] & 0xFF) << "the CRC is the high byte";
            EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, image.data(), static_cast<uint32_t>(image.size())),
                      KOP_SUCCESS);
        }
        CloseModule();
    }
}

}  // namespace tambdromiflash_test
