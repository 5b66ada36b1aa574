// The 10G shared code's EEPROM roads on an emulated Tovik adapter: EERD/EEWR under the EEPROM
// semaphore bit, the generic and Tovik checksums against the model's own figures, the commit of the
// shadow RAM to flash, and the protected blocks of the Tovik and Sarvo tables over images and the
// device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_eeprom.h"
#include "../adapters/module3/dravo_common_protect.h"
#include "../adapters/module3/dravo_sarvo.h"
#include "../adapters/module3/dravo_tovik_nvm.h"
#include "support/dravoadapter.h"

namespace dravonvm_test {

constexpr uint32_t kWords = 0x800;  // the model's NVM: EEC size code 5
constexpr uint32_t kSwFwSync = 0x10160;

class DravoNvmTest : public DravoAdapterTest {
protected:
    // Opens the function (Tovik unless said) and runs the shared code's entry on the record.
    void Open(const std::string& keys = "", uint8_t revision = 1, uint16_t device = kDravoTovikDeviceId) {
        OpenDravo({.Keys = keys, .DeviceId = device, .Revision = revision});
        hw = &Hw();
        ASSERT_EQ(dravo_init_shared_code(hw), DRAVO_SUCCESS);
    }

    std::vector<uint16_t>& Words() { return Adapter().NvmWords; }
    // Neither the register nor the adapter's copy keeps the EEPROM bit taken.
    bool EepromBitFree() { return ((Model().Peek(kSwFwSync) | Adapter().SwFwSync) & 0x1) == 0; }
    void LoadImage(const std::vector<uint16_t>& image) {
        std::fill(Words().begin(), Words().end(), 0xFFFF);
        std::copy(image.begin(), image.end(), Words().begin());
    }

    dravo_hw* hw = nullptr;
};

// ---- EERD and EEWR under the EEPROM bit ----

struct AccessCase {
    const char* Name;
    const char* Keys;
    uint16_t Offset;
    uint16_t Count;
    bool Write;
    int32_t Status;
};

TEST_F(DravoNvmTest, WordAccess_HoldsTheEepromBitAndGivesItBackOnEveryPath) {
    const AccessCase cases[] = {
        {"read one", "", 0x10, 1, false, DRAVO_SUCCESS},
        {"read buffer", "", 0x10, 4, false, DRAVO_SUCCESS},
        {"write one", "", 0x10, 1, true, DRAVO_SUCCESS},
        {"write buffer", "", 0x10, 4, true, DRAVO_SUCCESS},
        {"read slow", "eerd_fault=slow", 0x10, 2, false, DRAVO_SUCCESS},
        {"read never done", "eerd_fault=never", 0x10, 1, false, DRAVO_ERR_EEPROM},
        {"write never done", "eewr_fault=never", 0x10, 1, true, DRAVO_ERR_EEPROM},
        {"read past the end", "", kWords - 2, 4, false, DRAVO_ERR_EEPROM},
        {"write past the end", "", kWords - 1, 2, true, DRAVO_ERR_EEPROM},
        {"no words", "", 0x10, 0, false, DRAVO_ERR_INVALID_ARGUMENT},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Keys);
        for (uint32_t i = 0; i < 4; ++i) Words()[0x10 + i] = static_cast<uint16_t>(0x1200 + i);
        uint16_t data[4] = {0xAB00, 0xAB01, 0xAB02, 0xAB03};
        int32_t status = 0;
        if (c.Write)
            status = c.Count == 1 ? dravo_write_eeprom(hw, c.Offset, data[0])
                                  : dravo_write_eeprom_buffer(hw, c.Offset, c.Count, data);
        else
            status = c.Count == 1 ? dravo_read_eeprom(hw, c.Offset, data)
                                  : dravo_read_eeprom_buffer(hw, c.Offset, c.Count, data);
        EXPECT_EQ(status, c.Status);
        EXPECT_TRUE(EepromBitFree());
        EXPECT_EQ(Model().Nvm.Unguarded, 0u);
        if (c.Status == DRAVO_SUCCESS) {
            for (uint32_t i = 0; i < c.Count; ++i)
                EXPECT_EQ(c.Write ? Words()[0x10 + i] : data[i], c.Write ? 0xAB00 + i : 0x1200 + i);
        }
        if (c.Offset + c.Count > kWords) {  // refused before any command: the range is checked whole
            EXPECT_EQ(Model().Nvm.EerdCommands + Model().Nvm.EewrCommands, 0u);
            EXPECT_EQ(Words()[kWords - 1], 0xFFFF);
        }
        CloseDravo();
    }
}

TEST_F(DravoNvmTest, WordAccess_RegisterSemaphoreNeverGranted_RefusedWithoutACommand) {
    Open("smbi=held");  // another driver keeps SMBI
    uint16_t word = 0;
    EXPECT_EQ(dravo_read_eeprom(hw, 0x10, &word), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_write_eeprom(hw, 0x10, 1), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(dravo_update_eeprom_checksum(hw), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(Model().Nvm.EerdCommands + Model().Nvm.EewrCommands, 0u);
}

// ---- checksums against the model's figures ----

// A small image: words 0-0x3F, then sections; pointer words set per case.
std::vector<uint16_t> SmallImage(std::initializer_list<std::pair<uint16_t, uint16_t>> words) {
    std::vector<uint16_t> image(0x100, 0x0101);
    for (uint16_t p = 0x2; p <= 0xE; ++p) image[p] = 0;
    for (auto [at, value] : words) image[at] = value;
    return image;
}

struct ChecksumCase {
    const char* Name;
    std::vector<uint16_t> Image;
    bool GenericReadsOutside;  // a generic section runs past the EEPROM: the generic sum fails
};

TEST_F(DravoNvmTest, Checksums_EqualTheModelsForAbsentOutOfRangeAndEmptySections) {
    const ChecksumCase cases[] = {
        {"no sections", SmallImage({}), false},
        {"two sections", SmallImage({{0x3, 0x40}, {0x40, 3}, {0x7, 0x50}, {0x50, 2}}), false},
        {"absent pointer", SmallImage({{0x6, 0xFFFF}, {0x7, 0x50}, {0x50, 2}}), false},
        {"empty and erased lengths", SmallImage({{0x6, 0x40}, {0x40, 0}, {0x8, 0x50}, {0x50, 0xFFFF}}), false},
        {"pointers 4 and 5", SmallImage({{0x4, 0x40}, {0x40, 3}, {0x5, 0x50}, {0x50, 2}}), false},
        {"pointer at the size", SmallImage({{0x9, static_cast<uint16_t>(kWords)}}), true},
        {"section ending at the size", SmallImage({{0xA, kWords - 4}, {0x3, 0x40}, {0x40, 1}}), true},
        {"section wrapping", SmallImage({{0xE, 0x7F0}}), true},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        LoadImage(c.Image);
        if (std::string(c.Name) == "section ending at the size") Words()[kWords - 4] = 4;
        if (std::string(c.Name) == "section wrapping") Words()[0x7F0] = 0xFF00;
        const std::vector<uint16_t> image(Words().begin(), Words().end());
        EXPECT_EQ(dravo_calc_eeprom_checksum_Tovik(hw), emu::DravoNvmChecksumTovik(image, kWords));
        const int32_t generic = dravo_calc_eeprom_checksum_generic(hw);
        if (c.GenericReadsOutside)
            EXPECT_EQ(generic, DRAVO_ERR_EEPROM);
        else
            EXPECT_EQ(generic, emu::DravoNvmChecksumOlder(image));
        CloseDravo();
        // The Sarvo layout over the same words, read through the host interface.
        Open("", 1, kDravoSarvoDeviceId);
        LoadImage(image);
        EXPECT_EQ(dravo_calc_eeprom_checksum_Sarvo(hw), emu::DravoNvmChecksumSarvo(image, kWords));
        CloseDravo();
    }
}

TEST_F(DravoNvmTest, UpdateChecksum_WritesWordThreeFAndCommitsOnce) {
    Open();
    ASSERT_EQ(dravo_update_eeprom_checksum(hw), DRAVO_SUCCESS);
    const std::vector<uint16_t> image(Words().begin(), Words().end());
    EXPECT_EQ(Words()[0x3F], emu::DravoNvmChecksumTovik(image, kWords));
    EXPECT_EQ(Model().Nvm.Commits[0] + Model().Nvm.Commits[1], 1u);
    uint16_t checksum = 0;
    EXPECT_EQ(dravo_validate_eeprom_checksum(hw, &checksum), DRAVO_SUCCESS);
    EXPECT_EQ(checksum, Words()[0x3F]);
    EXPECT_TRUE(EepromBitFree());
    Words()[0x20] ^= 1;
    EXPECT_EQ(dravo_validate_eeprom_checksum(hw, nullptr), DRAVO_ERR_EEPROM_CHECKSUM);
    EXPECT_TRUE(EepromBitFree());
}

// A commit writes the other bank, which becomes the active one (EEC bit 25). On the first revision a
// commit that leaves the second bank active is done again, so the shadow RAM ends in the first bank.
TEST_F(DravoNvmTest, UpdateChecksum_FirstRevisionWithSecondBank_CommitsTwice) {
    const struct {
        uint32_t ActiveBank;
        uint32_t Commits[2];  // into bank 0 and bank 1
    } cases[] = {{0, {1, 1}}, {1, {1, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ActiveBank);
        Open("", 0);
        Adapter().ShadowBank = c.ActiveBank;
        ASSERT_EQ(dravo_update_eeprom_checksum(hw), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Nvm.Commits[0], c.Commits[0]);
        EXPECT_EQ(Model().Nvm.Commits[1], c.Commits[1]);
        EXPECT_EQ(_KopReadMacRegister32Value(Handle, 0x10010) & (1u << 25), 0u);
        CloseDravo();
    }
}

TEST_F(DravoNvmTest, FlashCommit_NeverDone_TimesOutAfterTwentyThousandPolls) {
    Open("flash_update=never");
    const uint64_t start = Now();
    EXPECT_EQ(dravo_update_eeprom_checksum(hw), DRAVO_ERR_EEPROM);
    const uint64_t waited_ms = (Now() - start) / 1'000'000;
    EXPECT_GE(waited_ms, 20000u * 5);
    EXPECT_LT(waited_ms, 20000u * 5 + 1000);
    EXPECT_TRUE(EepromBitFree());
}

TEST_F(DravoNvmTest, Store_TovikWordsWaitForTheCommitOlderWordsAreKeptAtOnce) {
    Open();
    const uint32_t writes = Adapter().Store->Writes;
    ASSERT_EQ(dravo_write_eeprom(hw, 0x30, 0x4242), DRAVO_SUCCESS);
    EXPECT_EQ(Adapter().Store->Writes, writes);  // the shadow RAM only
    ASSERT_EQ(dravo_update_eeprom_checksum(hw), DRAVO_SUCCESS);
    EXPECT_EQ(Adapter().Store->Writes, writes + 1);
    CloseDravo();

    // nerit's EEPROM: a word is durable once written, and an unchanged word writes nothing.
    OpenDravo({.DeviceId = 0x3020});
    hw = &Hw();
    hw->mac.type = dravo_mac_nerit;
    hw->reg_map = dravo_reg_map_A;
    hw->eeprom.ops.init_params = dravo_init_eeprom_params_generic;
    const uint32_t before = Adapter().Store->Writes;
    ASSERT_EQ(dravo_write_eewr_generic(hw, 0x30, 0x4242), DRAVO_SUCCESS);
    EXPECT_EQ(Adapter().Store->Writes, before + 1);
    ASSERT_EQ(dravo_write_eewr_generic(hw, 0x30, 0x4242), DRAVO_SUCCESS);
    EXPECT_EQ(Adapter().Store->Writes, before + 1);
    EXPECT_EQ(Words()[0x30], 0x4242);
}

// ---- protected blocks ----

// An image with the Tovik blocks: LAN core sections at 0x80 and 0x90, a PBA-like section (type 0x200)
// in them, the OEM block (0x17), and the signed block (0x20) when `signature` is set.
std::vector<uint16_t> BlockImage(bool signature) {
    std::vector<uint16_t> image(0x200, 0);
    for (uint16_t p : {0x06, 0x07, 0x08, 0x27, 0x28, 0x37}) image[p] = 0xFFFF;
    image[0x09] = 0x80;
    image[0x80] = 5;  // word count 6
    image[0x0A] = 0x90;
    image[0x90] = 2;  // word count 3
    image[0x17] = 0xA0;
    image[0xA1] = 8;  // 4 words
    image[0x20] = 0xC0;
    image[0xC0] = signature ? emu::dravonvm::kSignature : 0x1234;
    image[0xC1] = 0x0A00;  // 10 bytes: 5 words
    return image;
}

struct Listed {
    uint16_t Word;
    uint32_t Type;
    uint32_t Size;
};

std::vector<Listed> ListTovik(dravo_hw* hw, const uint16_t* image, uint32_t words, uint32_t mask, int32_t* status) {
    uint16_t count = 0;
    *status = dravo_get_protected_blocks_Tovik(hw, nullptr, &count, mask, image, words);
    if (*status != DRAVO_SUCCESS) return {};
    std::vector<dravo_protected_block> blocks(count);
    *status = dravo_get_protected_blocks_Tovik(hw, blocks.data(), &count, mask, image, words);
    std::vector<Listed> listed;
    for (uint16_t i = 0; i < count; ++i) listed.push_back({blocks[i].word, blocks[i].type, blocks[i].size});
    return listed;
}

TEST_F(DravoNvmTest, ProtectedBlocksTovik_ImageAndDeviceListTheSameSizedBlocks) {
    Open();
    for (bool signature : {true, false}) {
        SCOPED_TRACE(signature ? "signed" : "unsigned");
        const std::vector<uint16_t> image = BlockImage(signature);
        LoadImage(image);
        int32_t image_status = 0, device_status = 0;
        const auto from_image = ListTovik(hw, image.data(), static_cast<uint32_t>(image.size()), 0x1281, &image_status);
        const auto from_device = ListTovik(hw, nullptr, 0, 0x1281, &device_status);
        ASSERT_EQ(image_status, DRAVO_SUCCESS);
        ASSERT_EQ(device_status, DRAVO_SUCCESS);
        // Rows 2-6 of types 0x1, 0x200 and 0x80, then the signed block only with its signature.
        std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> expected = {
            {0x09, 0x1, 3}, {0x0A, 0x1, 3}, {0x09, 0x200, 6}, {0x0A, 0x200, 3}, {0x17, 0x80, 4}};
        if (signature) expected.emplace_back(0x20, 0x1000, 5);
        ASSERT_EQ(from_image.size(), expected.size());
        ASSERT_EQ(from_device.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(from_image[i].Word, std::get<0>(expected[i]));
            EXPECT_EQ(from_image[i].Type, std::get<1>(expected[i]));
            EXPECT_EQ(from_image[i].Size, std::get<2>(expected[i]));
            EXPECT_EQ(from_device[i].Size, from_image[i].Size);
        }
    }
}

TEST_F(DravoNvmTest, ProtectedBlocks_TooSmallListAndNullCount_AreRefused) {
    Open();
    const std::vector<uint16_t> image = BlockImage(true);
    dravo_protected_block one[1];
    uint16_t count = 1;
    EXPECT_EQ(dravo_get_protected_blocks_Tovik(hw, one, &count, 0x1, image.data(), 0x200), DRAVO_ERR_NO_SPACE);
    EXPECT_EQ(dravo_get_protected_blocks_Tovik(hw, nullptr, nullptr, 0x1, image.data(), 0x200),
              DRAVO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dravo_get_protected_blocks_Sarvo(hw, nullptr, nullptr, 0x1, image.data(), 0x200),
              DRAVO_ERR_INVALID_ARGUMENT);
    // An image that ends before a pointer word it needs.
    EXPECT_EQ(dravo_get_protected_blocks_Tovik(hw, nullptr, &count, 0x1, image.data(), 0x8), DRAVO_ERR_INVALID_ARGUMENT);
}

TEST_F(DravoNvmTest, ProtectedBlocksSarvo_SignedBlockNeedsItsSignature) {
    Open();
    for (bool signature : {true, false}) {
        const std::vector<uint16_t> image = BlockImage(signature);
        uint16_t count = 0;
        ASSERT_EQ(dravo_get_protected_blocks_Sarvo(hw, nullptr, &count, 0x1000, image.data(), 0x200), DRAVO_SUCCESS);
        EXPECT_EQ(count, signature ? 1 : 0);
        // Row 21 (0x2F, 0x200 words) is present only when its pointer is.
        ASSERT_EQ(dravo_get_protected_blocks_Sarvo(hw, nullptr, &count, 0x100000, image.data(), 0x200),
                  DRAVO_SUCCESS);
        EXPECT_EQ(count, 1);
    }
}

TEST_F(DravoNvmTest, ProtectedBlocks_SaveAndMergeUnderTheMask) {
    Open();
    std::vector<uint16_t> image = BlockImage(true);
    image[0x07] = 0xB0;  // row 0: word 1 of the section at 0xB0, mask 0x0100
    image[0xB1] = 0x0100;
    LoadImage(image);
    Words()[0xB1] = 0x00FF;  // the device's word before the merge
    uint16_t saved = 0x0100;
    dravo_protected_block block{0x07, 0x8, 1, 1, 1, 0x0100, &saved};
    ASSERT_EQ(dravo_write_protected_blocks_generic(hw, &block, 1, nullptr, 0), DRAVO_SUCCESS);
    EXPECT_EQ(Words()[0xB1], 0x01FF);
    // An absent section is skipped when merging.
    Words()[0x07] = 0xFFFF;
    const uint32_t writes = Model().Nvm.EewrCommands;
    EXPECT_EQ(dravo_write_protected_blocks_generic(hw, &block, 1, nullptr, 0), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Nvm.EewrCommands, writes);
    // A block without a buffer is refused before anything is read.
    block.buffer = nullptr;
    EXPECT_EQ(dravo_read_protected_blocks_generic(hw, &block, 1, nullptr, 0), DRAVO_ERR_INVALID_ARGUMENT);
}

}  // namespace dravonvm_test
