// MAC id 31 with its NVM in flash, opened through module 0: the image erase and the image write keep
// the flash's first 8 KB, checked against the emulated chip. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_flash.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/emuflash.h"
#include "kopflash.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"

namespace tambdromivarnoth_test {

namespace {

// The 8 KB the erase and the image write must leave alone; it is also the offset where an image
// starts, so image byte 0 lands at chip offset 0x2000.
constexpr uint32_t kKept = 0x2000;
constexpr uint32_t kChipSize = 0x4000;

// Neighbouring bytes differ by 13, and two seeds differ at every index, so old content cannot pass
// for a new image: at offset 0x2000 the seed 3 pattern holds 3, while an image of seed 9 puts 9
// there.
std::vector<uint8_t> VarnothPattern(uint32_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
    return bytes;
}

class TambDromiVarnothTest : public TambModuleTest {
protected:
    // Call it inside ASSERT_NO_FATAL_FAILURE, since a failed ASSERT here leaves only this helper.
    // The lengths 6 and 19 are those of the texts searched for; if kTambFunction no longer holds
    // one of them, replace throws std::out_of_range.
    void Open(const std::string& flash_size) {
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, "0x0A10");  // MAC id 31
        // The flash window (BAR 1) is the flash's only when BAR 2 is memory too.
        function.replace(function.find("bar2=io:0xE000:0x20"), 19, "bar2=mem32:0xF0200000:0x4000");
        ASSERT_EQ(OpenModule({.Keys = "nvm=flash flash=spi:0xEF40 flash_size=" + flash_size,
                              .InitFlags = KOP_TAMB_INIT_FLASH | KOP_TAMB_INIT_EEPROM,
                              .Function = function}),
                  KOP_SUCCESS);
        ASSERT_EQ(Handle->MacType, 31u);
        // The tests call the public Kop functions, so these slots are checked first to be sure
        // that the Varnoth pair is what runs.
        ASSERT_EQ(Handle->Functions.EraseFlashImage, _KopTambVarnothEraseFlashImage);
        ASSERT_EQ(Handle->Functions.WriteFlashImage, _KopTambVarnothWriteFlashImage);
    }
    emu::EmuSpiFlash& Spi() { return *Model().Adapter().SpiFlash; }
    std::vector<uint8_t> Chip(uint32_t at, uint32_t count) { return Spi().Memory.ReadRange(at, count); }
    void SetChip(const std::vector<uint8_t>& bytes) { Spi().Memory.WriteRange(0, bytes.data(), bytes.size()); }
};

TEST_F(TambDromiVarnothTest, EraseAndImageWriteKeepTheFirst8Kb) {
    ASSERT_NO_FATAL_FAILURE(Open("0x4000"));
    ASSERT_EQ(Handle->FlashInformation.SerialFlashSize, kChipSize);
    // Same seed and same start as the whole-chip pattern below, so this equals its first 8 KB.
    const std::vector<uint8_t> kept = VarnothPattern(kKept, 3);
    SetChip(VarnothPattern(kChipSize, 3));
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(Chip(0, kKept), kept);
    EXPECT_EQ(Chip(kKept, kChipSize - kKept), std::vector<uint8_t>(kChipSize - kKept, 0xFF));

    const std::vector<uint8_t> image = VarnothPattern(0x1000, 9);
    std::vector<uint8_t> copy = image;
    EXPECT_EQ(KopWriteFlashImage(Handle, copy.data(), static_cast<uint32_t>(copy.size()), nullptr), KOP_SUCCESS);
    EXPECT_EQ(Chip(0, kKept), kept);
    EXPECT_EQ(Chip(kKept, 0x1000), image);

    // One byte more than the room behind the kept part: 0x4000 - 0x2000 + 1 = 0x2001.
    std::vector<uint8_t> too_big(kChipSize - kKept + 1);
    EXPECT_EQ(KopWriteFlashImage(Handle, too_big.data(), static_cast<uint32_t>(too_big.size()), nullptr),
              KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(Chip(kKept, 0x1000), image) << "nothing erased";
}

// With 0x2000 bytes in all, nothing is left behind the kept part. The size check comes first so
// that the refusal cannot be mistaken for a failed detection.
TEST_F(TambDromiVarnothTest, FlashOfOnly8KbHasNoImage) {
    ASSERT_NO_FATAL_FAILURE(Open("0x2000"));
    ASSERT_EQ(Handle->FlashInformation.SerialFlashSize, kKept) << "the chip was found";
    SetChip(VarnothPattern(kKept, 5));
    EXPECT_EQ(KopEraseFlashImage(Handle), KOP_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(Chip(0, kKept), VarnothPattern(kKept, 5));
}

}  // namespace

}  // namespace tambdromivarnoth_test
