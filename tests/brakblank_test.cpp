// Blank-flash programming of the first-generation 40G adapter, through the 40G module as opened in a
// flash programming mode: the valid shadow-RAM bank, section pointers, the bank checksum, the whole
// image written byte by byte through the EMP registers (with MAC preservation and checksum update
// only over a valid image), and MAC writes by sector rewrite that change no other sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakblank_test {

namespace {

constexpr const char* kBlankMapKeys = "sr_0x29=0x2048 sr_0x2B=0x4010";

std::vector<uint8_t> g_blank_progress;
void BlankProgress(uint8_t percent) { g_blank_progress.push_back(percent); }

class BrakBlankTest : public BrakModuleTest {
protected:
    void SetWordAt(uint32_t offset, uint16_t value) {
        Adapter().Flash.Write(offset, static_cast<uint8_t>(value));
        Adapter().Flash.Write(offset + 1, static_cast<uint8_t>(value >> 8));
    }
    // Flash offsets whose bytes differ from the copy.
    std::vector<uint32_t> Changed(const std::vector<uint8_t>& before) {
        std::vector<uint32_t> changed;
        const std::vector<uint8_t> now = Adapter().Flash.Bytes();
        for (uint32_t i = 0; i < before.size(); ++i)
            if (now[i] != before[i]) changed.push_back(i);
        return changed;
    }
    // A sparse image: words the image does not name are erased.
    static emu::BrakImage SparseImage(uint8_t seed) {
        emu::BrakImageOptions options;
        options.MacSeed = seed;
        options.Filler = 0xFFFF;
        options.NvmVersion = 0x7002;
        options.MapVersion = 0x2048;
        options.StructureVersion = 0x4010;
        return emu::BrakBuildNvmImage(options);
    }
};

// Exactly one valid bank; both or neither valid is refused.
TEST_F(BrakBlankTest, ValidBank_ExactlyOne) {
    ASSERT_EQ(OpenModule({.Keys = "blank=1"}), KOP_SUCCESS);
    struct Case {
        uint16_t First, Second;
        uint32_t Status, Offset;
    };
    const Case cases[] = {{0x0040, 0x00FF, KOP_SUCCESS, 0},
                          {0x00C0, 0x0041, KOP_SUCCESS, 0x10000},
                          {0x0040, 0x0040, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0},
                          {0xFFFF, 0xFFFF, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0}};
    for (const Case& c : cases) {
        SetWordAt(0, c.First);
        SetWordAt(0x10000, c.Second);
        uint32_t offset = 0xDEAD;
        EXPECT_EQ(_KopBrakBlankFlashGetShadowRamOffset(Handle, &offset), c.Status) << c.First;
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset) << c.First;
        }
    }
    EXPECT_EQ(_KopBrakBlankFlashGetShadowRamOffset(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// Section pointers: 4 KiB units with bit 15, else words from the valid bank; index 37 refused.
TEST_F(BrakBlankTest, SectionPointer_Forms) {
    ASSERT_EQ(OpenModule({.Keys = "blank=1"}), KOP_SUCCESS);
    SetWordAt(0x10000, 0x0040);  // bank 1 valid
    struct Case {
        uint16_t Pointer;
        uint32_t Offset;
    };
    const Case cases[] = {{0x8003, 0x3000}, {0x0100, 0x10200}, {0x8000, 0x20000}};
    for (const Case& c : cases) {
        SetWordAt(0x10000 + 2 * 0x2F, c.Pointer);  // section 9, the VPD area
        uint32_t offset = 0;
        ASSERT_EQ(_KopBrakBlankFlashGetSectionPointer(Handle, 9, &offset), KOP_SUCCESS) << c.Pointer;
        EXPECT_EQ(offset, c.Offset) << c.Pointer;
    }
    uint32_t offset = 0;
    EXPECT_EQ(_KopBrakBlankFlashGetSectionPointer(Handle, 37, &offset), KOP_INVALID_PARAMETER);
}

// The bank checksum: an all-zero bank sums to 0xBABA; a built bank's matches the image's own rule; the
// checksum word and the 1 KiB VPD and alternate auto-load areas are not summed.
TEST_F(BrakBlankTest, Checksum_SkipsChecksumWordAndAreas) {
    ASSERT_EQ(OpenModule({.Keys = "blank=1"}), KOP_SUCCESS);
    Adapter().Flash.Fill(0, 0x10000, uint8_t{0});
    SetWordAt(0, 0x0040);
    uint16_t checksum = 0;
    ASSERT_EQ(_KopBrakBlankFlashCalculateChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, 0xBABA);  // pointers 0 put both areas at the bank's start, the control word too
    const emu::BrakImage image = SparseImage(0x10);
    Adapter().Flash.WriteRange(0, image.Bytes);
    for (uint32_t at : {0x7Eu, 0x200u, 0x200u + 0x3FEu, 0x600u, 0x600u + 0x3FEu}) SetWordAt(at, 0x1357);
    ASSERT_EQ(_KopBrakBlankFlashCalculateChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_EQ(checksum, image.Checksum(0));
    SetWordAt(0x600 + 0x400, 0x1357);  // the first word past the area counts
    ASSERT_EQ(_KopBrakBlankFlashCalculateChecksum(Handle, &checksum), KOP_SUCCESS);
    EXPECT_NE(checksum, image.Checksum(0));
}

// Programming mode over a valid image: erased and written byte by byte, the device's MACs kept in the
// written bank, a valid checksum; the caller's image is changed only inside its bank.
TEST_F(BrakBlankTest, ImageWrite_ValidFlash_MacsPreservedChecksumUpdated) {
    ASSERT_EQ(OpenModule({.Keys = std::string("programming_mode=1 ") + kBlankMapKeys}), KOP_SUCCESS);
    emu::BrakImage image = SparseImage(0x77);
    image.SetWord(0, 0x3F, 0x0BAD);
    g_blank_progress.clear();
    ASSERT_EQ(KopWriteFlashImage(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), BlankProgress),
              KOP_SUCCESS);
    emu::EmuBrakAdapter& a = Adapter();
    EXPECT_EQ(a.Word(0x18), 0x7002);
    const std::array<uint8_t, 6> lan = emu::BrakImageMac(0x10, 0, 5);
    EXPECT_EQ(a.Word(emu::brakimage::kSectionMac + 0x59 + 4 * 5), lan[0] | lan[1] << 8);
    EXPECT_EQ(a.Word(0x3F), image.Checksum(0));  // the caller's bank now holds the device's MACs
    EXPECT_EQ(a.Word(0x3F), emu::BrakShadowChecksum(a));
    const emu::BrakImageModule emp = image.Modules[21];
    EXPECT_TRUE(std::equal(a.Flash.begin() + emp.Offset, a.Flash.begin() + emp.Offset + 1024,
                           image.Bytes.begin() + emp.Offset));
    EXPECT_EQ(g_blank_progress.size(), (image.Bytes.size() + 9999) / 10000);
    EXPECT_EQ(g_blank_progress.front(), 0);
}

// Flags 3: no erase, no preservation, no checksum; only the image's bytes other than 0xFF are written;
// 25,000 bytes report 0, 40 and 80.
TEST_F(BrakBlankTest, ImageWrite_NoEraseNoPreservation_OnlyProgrammedBytes) {
    ASSERT_EQ(OpenModule({.Keys = "programming_mode=1"}), KOP_SUCCESS);
    std::vector<uint8_t> image(25000, 0xFF);
    image[100] = 0x12;
    image[24999] = 0x34;
    const std::vector<uint8_t> before = Adapter().Flash.Bytes();
    g_blank_progress.clear();
    ASSERT_EQ(KopWriteFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()), 3, BlankProgress),
              KOP_SUCCESS);
    EXPECT_EQ(g_blank_progress, (std::vector<uint8_t>{0, 40, 80}));
    std::vector<uint32_t> changed = Changed(before);
    for (uint32_t at : changed) EXPECT_TRUE(at == 100 || at == 24999) << at;
    EXPECT_EQ(Adapter().Flash[100], before[100] & 0x12);  // programming only clears bits
}

// The whole erase is tried up to ten times: nine failures still end with the image written, ten end
// the write with the erase's failure and the flash as it was.
TEST_F(BrakBlankTest, ImageWrite_EraseRetriedTenTimes) {
    struct Case {
        uint32_t Failures, Status;
    };
    for (const Case c : {Case{9, KOP_SUCCESS}, Case{10, KOP_FLASH_WRITE_FAILED}}) {
        ASSERT_EQ(OpenModule({.Keys = "programming_mode=1 erase_fault=hang:" + std::to_string(c.Failures)}), KOP_SUCCESS);
        emu::BrakImage image = SparseImage(0x77);
        const std::vector<uint8_t> before = Adapter().Flash.Bytes();
        ASSERT_NE(std::vector<uint8_t>(before.begin(), before.begin() + image.Bytes.size()), image.Bytes);
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_FLASH);
        EXPECT_EQ(KopWriteFlashImageEx(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), 2,
                                       nullptr),
                  c.Status)
            << c.Failures;
        const std::vector<std::string> lines = log.Lines(Host->host());
        const bool logged = std::count(lines.begin(), lines.end(), "ERROR: Flash erase failed") == 1;
        EXPECT_EQ(logged, c.Status != KOP_SUCCESS) << c.Failures;
        if (c.Status == KOP_SUCCESS) {
            EXPECT_TRUE(std::equal(image.Bytes.begin(), image.Bytes.end(), Adapter().Flash.begin())) << c.Failures;
        } else {
            EXPECT_EQ(Adapter().Flash, before) << c.Failures;
        }
        CloseModule();
    }
}

// A blank flash holds no valid image: written as it is, its checksum word left as the image has it.
TEST_F(BrakBlankTest, ImageWrite_BlankFlash_NoPreservationNoChecksum) {
    ASSERT_EQ(OpenModule({.Keys = "blank=1"}), KOP_SUCCESS);
    emu::BrakImage image = SparseImage(0x77);
    image.SetWord(0, 0x3F, 0x0BAD);
    ASSERT_EQ(KopWriteFlashImageEx(Handle, image.Bytes.data(), static_cast<uint32_t>(image.Bytes.size()), 0, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(0x3F), 0x0BAD);
    const std::array<uint8_t, 6> lan = emu::BrakImageMac(0x77, 0, 5);
    EXPECT_EQ(Adapter().Word(emu::brakimage::kSectionMac + 0x59 + 4 * 5), lan[0] | lan[1] << 8);
}

// Blank-NVM MAC writes rewrite the sectors holding the MAC's bytes and no other; a port MAC whose word
// 2 lies in another sector rewrites both.
TEST_F(BrakBlankTest, MacWrite_SectorRewriteChangesOnlyTheMacBytes) {
    ASSERT_EQ(OpenModule({.Keys = "blank=1"}), KOP_SUCCESS);
    emu::BrakImage image = SparseImage(0x10);
    // Port MAC word 2 in sector 2 (word 0x1000 on).
    image.SetWord(0, emu::brakimage::kSectionP7 + 13, 0x1000);
    Adapter().Flash.WriteRange(0, image.Bytes);
    struct Case {
        uint32_t Type, Index;
        std::vector<uint32_t> Bytes;  // flash offsets of the six bytes
    };
    const uint32_t lan = 2 * (emu::brakimage::kSectionMac + 0x59 + 4 * 2);
    const uint32_t port = 2 * (emu::brakimage::kSectionP7 + 0x50 + 2 * 1);
    const Case cases[] = {
        {4, 2, {lan, lan + 1, lan + 2, lan + 3, lan + 4, lan + 5}},
        {3, 1, {port, port + 1, port + 2, port + 3, 0x2000 + 4, 0x2000 + 5}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> before = Adapter().Flash.Bytes();
        uint8_t mac[6] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
        ASSERT_EQ(KopWriteMacAddressByIndex(Handle, c.Type, mac, c.Index), KOP_SUCCESS) << c.Type;
        EXPECT_EQ(Changed(before), c.Bytes) << c.Type;
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Adapter().Flash[c.Bytes[i]], mac[i]) << c.Type << "/" << i;
    }
}

// The blank-NVM checksum update writes word 0x3F of the valid bank and nothing else.
TEST_F(BrakBlankTest, ChecksumUpdate_OnlyTheChecksumWord) {
    ASSERT_EQ(OpenModule({.Keys = "blank=1"}), KOP_SUCCESS);
    emu::BrakImage image = SparseImage(0x10);
    image.SetWord(0, 0x3F, 0x0BAD);
    Adapter().Flash.WriteRange(0, image.Bytes);
    const std::vector<uint8_t> before = Adapter().Flash.Bytes();
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(0x3F), image.Checksum(0));
    for (uint32_t at : Changed(before)) EXPECT_TRUE(at == 0x7E || at == 0x7F) << at;
}

}  // namespace

}  // namespace brakblank_test
