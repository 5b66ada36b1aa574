// The 40G NVM image builder of the emulator, read back through the 40G module's own lookups: modules
// found inside a built combo image where the builder placed them, signed-module headers, MAC
// locations of every type, the flat layout's preserved-fields area and transition firmware, and the
// emulated adapter's flash built by the same builder (one valid bank, matching checksum).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_nvm.h"
#include "../adapters/module5/brak_osdep.h"
#include "devices/brak/brakimage.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"

namespace brakimage_test {

namespace {

constexpr uint32_t kImageFirst = 0x50001;
constexpr uint32_t kImageSecond = 0x50003;

// The three words of a MAC address as the image's words hold it.
std::vector<uint16_t> BrakImageMacWords(uint8_t seed, uint32_t kind, uint32_t index) {
    const std::array<uint8_t, 6> mac = emu::BrakImageMac(seed, kind, index);
    return {static_cast<uint16_t>(mac[0] | mac[1] << 8), static_cast<uint16_t>(mac[2] | mac[3] << 8),
            static_cast<uint16_t>(mac[4] | mac[5] << 8)};
}

// The adapter at 0:3:0.0 opened through KopInitializeAdapter and module 5, with the table the open
// filled: a first-generation port, or a second-generation one.
class BrakImageFixture : public BrakModuleTest {
protected:
    void Up(const std::string& keys, uint32_t mac_type) {
        const std::string device = mac_type == kImageSecond ? " device=0x2038 flash_size=0x200000" : "";
        ASSERT_EQ(OpenModule({.Keys = keys + device}), KOP_SUCCESS);
        ASSERT_EQ(Handle->MacType, mac_type);
    }
    // The module's offset in the image, or the status of the lookup.
    uint32_t Find(emu::BrakImage& image, uint32_t module, uint32_t* offset, uint32_t* size) {
        uint8_t* data = nullptr;
        const uint32_t status = KopGetModuleFromComboImage(Handle, module, image.Bytes.data(),
                                                           static_cast<uint32_t>(image.Bytes.size()), &data, size);
        if (status == KOP_SUCCESS) *offset = static_cast<uint32_t>(data - image.Bytes.data());
        return status;
    }
    static std::vector<uint16_t> MacWords(uint8_t seed, uint32_t kind, uint32_t index) {
        return BrakImageMacWords(seed, kind, index);
    }
};

using BrakImageBuilderTest = BrakImageFixture;

// Every module of a first-generation structured image is where the builder says, as the module's own
// lookup finds it, and each signed module's header carries size, revision, device ID and key.
TEST_F(BrakImageBuilderTest, FirstGenerationStructured_ModulesAndHeadersWhereTheModuleFindsThem) {
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    emu::BrakImageOptions options;
    options.SecurityRevision = 7;
    options.DeviceId = 0x2001;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    EXPECT_EQ(image.Word(0, 0) & emu::brakimage::kControlValidMask, emu::brakimage::kControlValid);
    EXPECT_EQ(image.Bytes[emu::brakimage::kBankBytes], 0xFF);  // bank 1 erased
    EXPECT_EQ(image.Word(0, 0x3F), image.Checksum(0));
    for (uint32_t module : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 11u, 21u}) {
        uint32_t offset = 0, size = 0;
        ASSERT_EQ(Find(image, module, &offset, &size), KOP_SUCCESS) << module;
        if (module == 0) {
            EXPECT_EQ(offset, 0u);
            continue;
        }
        ASSERT_TRUE(image.Modules.count(module)) << module;
        EXPECT_EQ(offset, image.Modules[module].Offset) << module;
        EXPECT_EQ(size, image.Modules[module].Size) << module;
        EXPECT_EQ(image.Bytes[offset], module) << module;
        EXPECT_EQ(image.Bytes[offset + 1], 0xA5 ^ module) << module;
    }
    EXPECT_EQ(image.Modules[7].Size, emu::brakimage::kFirstGenFirmwareBytes);
    for (uint32_t module : {7u, 21u, 1u}) {
        const emu::BrakImageModule m = image.Modules[module];
        const uint32_t h = m.Offset + emu::BrakImageHeaderAt(module, m.Size);
        EXPECT_EQ(h, module == 21 ? m.Offset : m.Offset + m.Size - 660) << module;
        EXPECT_EQ(image.Dword(h + 24), m.Size) << module;
        EXPECT_EQ(image.Dword(h + 40), 7u) << module;
        EXPECT_EQ(image.Bytes[h + 644] | image.Bytes[h + 645] << 8, 0x2001) << module;
        EXPECT_EQ(image.Bytes[h + 128], 0x11) << module;
        EXPECT_EQ(image.Bytes[h + 128 + 259], static_cast<uint8_t>(0x11 + 259)) << module;
    }
    // Module 21's firmware version, halves swapped.
    EXPECT_EQ(image.Dword(image.Modules[21].Offset + 968), 0x00050008u);
    // The last byte of every module lies inside the image, and no two modules overlap.
    uint32_t end = 2 * emu::brakimage::kBankBytes;
    for (const auto& [module, m] : image.Modules) {
        EXPECT_GE(m.Offset, 2 * emu::brakimage::kBankBytes) << module;
        EXPECT_LE(m.Offset + m.Size, image.Bytes.size()) << module;
        end = std::max(end, m.Offset + m.Size);
    }
    uint64_t total = 0;
    for (const auto& [module, m] : image.Modules) total += m.Size;
    EXPECT_EQ(total, end - 2 * emu::brakimage::kBankBytes);
}

// MAC addresses of every type are where the module's MAC location rules look for them in the image.
TEST_F(BrakImageBuilderTest, MacLocations_EveryTypeFoundByTheModule) {
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    emu::BrakImageOptions options;
    options.MacSeed = 0x42;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    const std::vector<uint16_t> words = image.BankWords(0);
    struct Case {
        uint32_t Type, Index, Kind;
    };
    const Case cases[] = {{4, 0, 0}, {4, 15, 0}, {0, 3, 0}, {2, 0, 2}, {2, 15, 2}, {1, 0, 1},
                          {1, 15, 1}, {5, 0, 5}, {3, 0, 3}, {3, 3, 3}};
    for (const Case& c : cases) {
        uint32_t primary = 0, secondary = 0;
        ASSERT_EQ(_KopBrakGetMacAddressOffset(Handle, c.Type, c.Index, &primary, &secondary, words.data(),
                                              static_cast<uint32_t>(words.size())),
                  KOP_SUCCESS)
            << c.Type << "/" << c.Index;
        const std::vector<uint16_t> mac = MacWords(0x42, c.Kind, c.Index);
        EXPECT_EQ(words[primary], mac[0]) << c.Type << "/" << c.Index;
        EXPECT_EQ(words[primary + 1], mac[1]) << c.Type << "/" << c.Index;
        EXPECT_EQ(words[c.Type == 3 ? secondary : primary + 2], mac[2]) << c.Type << "/" << c.Index;
    }
    // PF ports: PF i on port i AND 3.
    for (uint32_t pf : {0u, 5u, 15u}) {
        uint32_t port = 0xFF;
        ASSERT_EQ(_KopBrakGetPfPortNumber(Handle, pf, &port, words.data(), static_cast<uint32_t>(words.size())),
                  KOP_SUCCESS);
        EXPECT_EQ(port, pf & 3);
    }
}

// A flat second-generation image: control word bit 12, the PFA's records in a walkable chain ending
// in 0xFFFF within its length, module 14 behind word 0x42 and the marked transition firmware right
// behind it; the modules lie where the module's lookup finds them.
TEST_F(BrakImageBuilderTest, SecondGenerationFlat_PfaModule14AndTransitionFirmware) {
    ASSERT_NO_FATAL_FAILURE(Up("sr_0x00=0x1040 sr_0x43=0x100 sr_0x45=0x138", kImageSecond));
    emu::BrakImageOptions options;
    options.Size = 0x800000;
    options.SecondGeneration = true;
    options.Flat = true;
    options.Bank = 1;
    emu::BrakImage image = emu::BrakBuildNvmImage(options);
    EXPECT_EQ(image.Bytes[0], 0xFF);  // bank 0 erased, bank 1 valid
    EXPECT_EQ(image.Word(1, 0) & 0x10C0, 0x1040);
    EXPECT_EQ(image.Word(1, 0x3F), image.Checksum(1));
    for (uint32_t module : {7u, 14u}) {
        uint32_t offset = 0, size = 0;
        ASSERT_EQ(Find(image, module, &offset, &size), KOP_SUCCESS) << module;
        EXPECT_EQ(offset, image.Modules[module].Offset) << module;
        EXPECT_EQ(size, image.Modules[module].Size) << module;
    }
    const emu::BrakImageModule tfw = image.Modules[emu::kBrakImageTransitionFw];
    EXPECT_EQ(tfw.Offset, image.Modules[14].Offset + image.Modules[14].Size);
    EXPECT_EQ(tfw.Size, emu::brakimage::kSecondGenFirmwareBytes);
    for (size_t i = 0; i < emu::brakimage::kTransitionMarker.size(); ++i)
        EXPECT_EQ(image.Bytes[tfw.Offset + emu::brakimage::kTransitionMarkerAt + i], emu::brakimage::kTransitionMarker[i]);
    // PFA records, in order.
    const uint32_t pfa = image.Word(1, 0x40);
    const uint32_t length = image.Word(1, pfa);
    std::vector<uint16_t> types;
    uint32_t at = pfa + 1;
    while (at < pfa + length && image.Word(1, at) != 0xFFFF) {
        types.push_back(image.Word(1, at));
        const uint32_t n = image.Word(1, at + 1);
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, length);
        at += n + 2;
    }
    EXPECT_EQ(at, pfa + length - 1);
    EXPECT_EQ(types, (std::vector<uint16_t>{0x0000, 0x0001, 0x000F, 0x0010, 0x0011}));
}

// The emulated adapter's flash is a built image: bank 0 valid, bank 1 erased, checksum matching, its
// modules reachable through their pointer words.
TEST_F(BrakImageBuilderTest, AdapterFlash_OneValidBankAndModules) {
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    emu::EmuBrakAdapter& a = Adapter();
    EXPECT_EQ(a.Word(0) & 0xC0, 0x40);
    EXPECT_EQ(a.Flash[emu::brakimage::kBankBytes], 0xFF);
    EXPECT_EQ(a.Word(0x3F), emu::BrakShadowChecksum(a));
    uint16_t pointer = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, 0x0B, &pointer), KOP_SUCCESS);
    ASSERT_TRUE(pointer & 0x8000);
    const uint32_t emp = (pointer & 0x7FFFu) << 12;
    EXPECT_EQ(a.Flash[emp], 21);
    EXPECT_EQ(a.Flash[emp + 968] | a.Flash[emp + 969] << 8, 8);  // firmware 8.5, halves swapped
}

// The adapter's flash is built in place, page by page: byte for byte what the builder puts in memory,
// bounds included, and a page it leaves erased is not held (nor stored).
TEST(BrakImageInFlashTest, SameBytesAsInMemory_ErasedPagesNotHeld) {
    struct Case {
        const char* Name;
        emu::BrakImageOptions Options;
    };
    auto with = [](auto change) {
        emu::BrakImageOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {"first generation, structured", {}},
        {"second generation, flat, bank 1, checksum", with([](auto& o) {
             o.SecondGeneration = true, o.Flat = true, o.Bank = 1, o.Checksum = true;
         })},
        {"erased filler, preservation rules, large layout", with([](auto& o) {
             o.Filler = 0xFFFF, o.PreservationRules = true, o.LargeLayout = true, o.Module9 = true;
         })},
        {"patterned filler", with([](auto& o) { o.Filler = 0x12FF; })},
        {"no module fits", with([](auto& o) { o.Size = 0x18000; })},
        {"bank cut by the end, odd size", with([](auto& o) { o.Size = 0x8003, o.Filler = 0xA55A; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const emu::BrakImage memory = emu::BrakBuildNvmImage(c.Options);
        emu::EmuFlashBytes flash(c.Options.Size);
        emu::BrakBuildNvmImage(c.Options, flash);
        ASSERT_EQ(flash.size(), memory.Bytes.size());
        EXPECT_TRUE(flash == memory.Bytes);
        size_t written = 0;
        for (size_t at = 0; at < memory.Bytes.size(); at += emu::EmuFlashBytes::kPageSize) {
            const size_t end = std::min(memory.Bytes.size(), at + emu::EmuFlashBytes::kPageSize);
            if (std::any_of(memory.Bytes.begin() + at, memory.Bytes.begin() + end, [](uint8_t b) { return b != 0xFF; }))
                ++written;
        }
        EXPECT_EQ(flash.HeldBytes(), written * emu::EmuFlashBytes::kPageSize);
    }
}

}  // namespace

namespace {

using BrakProtectedBlockTest = BrakImageFixture;

// Selection by kind, sized from the device: the word-length blocks 0x30/0x31 (length word + data), the
// direct word 0x33, the OEM area 0x17 (byte length >> 1) and 0x37; unset pointers skip or size 0.
TEST_F(BrakProtectedBlockTest, Select_ByKindSizedFromTheDevice) {
    struct Case {
        const char* Name;
        std::string Keys;
        uint32_t Selector;
        uint16_t Room;
        int32_t Status;
        std::vector<std::pair<uint32_t, uint16_t>> Blocks;  // word, size
    };
    const Case cases[] = {
        {"word-length kind", "", 0x40, 8, BRAK_SUCCESS, {{0x30, 3}, {0x31, 2}, {0x33, 1}}},
        {"room for two", "", 0x40, 2, BRAK_ERR_BUF_TOO_SHORT, {}},
        {"byte-length kind", "", 0x80, 8, BRAK_SUCCESS, {{0x17, 0x88}}},
        {"second word-length kind", "", 0x1000, 8, BRAK_SUCCESS, {{0x37, 4}}},
        {"all kinds", "", 0x10C0, 8, BRAK_SUCCESS, {{0x17, 0x88}, {0x30, 3}, {0x31, 2}, {0x33, 1}, {0x37, 4}}},
        {"unset pointer skipped", "sr_0x31=0xFFFF", 0x40, 8, BRAK_SUCCESS, {{0x30, 3}, {0x33, 1}}},
        {"pointer 0x7FFF sized 0", "sr_0x30=0x7FFF", 0x40, 8, BRAK_SUCCESS, {{0x30, 0}, {0x31, 2}, {0x33, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Up(c.Keys, kImageFirst));
        brak_protected_block blocks[8];
        uint16_t count = c.Room;
        ASSERT_EQ(brak_get_protected_blocks(&Hw(), blocks, &count, c.Selector, nullptr, 0), c.Status);
        if (c.Status == BRAK_SUCCESS) {
            ASSERT_EQ(count, c.Blocks.size());
            for (size_t i = 0; i < c.Blocks.size(); ++i) {
                EXPECT_EQ(blocks[i].word, c.Blocks[i].first) << i;
                EXPECT_EQ(blocks[i].size, c.Blocks[i].second) << i;
            }
            // Without an output array only the count is answered.
            uint16_t counted = 0;
            ASSERT_EQ(brak_get_protected_blocks(&Hw(), nullptr, &counted, c.Selector, nullptr, 0), BRAK_SUCCESS);
            EXPECT_EQ(counted, c.Blocks.size());
        }
        CloseModule();
    }
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    EXPECT_EQ(brak_get_protected_blocks(&Hw(), nullptr, nullptr, 0x40, nullptr, 0), BRAK_ERR_PARAM);
}

// Saved contents merge into another image through each block's mask, at the new image's own block
// positions; the bits outside the mask come from the device's current words.
TEST_F(BrakProtectedBlockTest, MergeIntoImage_MaskAndNewPositions) {
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    emu::BrakImageOptions saved_options;
    saved_options.Block30 = {0xAAAA, 0xBBBB};
    saved_options.Word33 = 0x1234;
    const std::vector<uint16_t> saved = emu::BrakBuildNvmImage(saved_options).BankWords(0);
    emu::BrakImageOptions new_options;
    new_options.Block30 = {0x5555, 0x6666};
    new_options.Word33 = 0x9999;
    std::vector<uint16_t> target = emu::BrakBuildNvmImage(new_options).BankWords(0);
    const brak_protected_block table[] = {
        {0x30, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 0, 0x00FF, nullptr},
        {0x33, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 0, 0, 1, 0xFFFF, nullptr},
    };
    brak_protected_block blocks[2];
    uint16_t data[2][8] = {};
    blocks[0].data = data[0];
    blocks[1].data = data[1];
    uint16_t count = 2;
    const uint32_t words = static_cast<uint32_t>(saved.size());
    ASSERT_EQ(brak_get_protected_blocks_from_table(&Hw(), table, 2, blocks, &count, 0x40, saved.data(), words),
              BRAK_SUCCESS);
    ASSERT_EQ(brak_read_protected_blocks(&Hw(), blocks, count, saved.data(), words), BRAK_SUCCESS);
    ASSERT_EQ(brak_write_protected_blocks(&Hw(), blocks, count, target.data(), words), BRAK_SUCCESS);
    const uint32_t at = target[0x30];
    // Device block 0x30 is {2, 0x3001, 0x3002}: high bytes from it, low bytes saved.
    EXPECT_EQ(target[at], 0x0002);
    EXPECT_EQ(target[at + 1], 0x30AA);
    EXPECT_EQ(target[at + 2], 0x30BB);
    EXPECT_EQ(target[0x33], 0x1234);
    EXPECT_EQ(target[at + 3], emu::BrakBuildNvmImage(new_options).BankWords(0)[at + 3]);  // past the block
}

// Refusals: a target whose pointer word is unset (-4, nothing changed), a block past the image's end, a
// record without data, a kind without a size rule.
TEST_F(BrakProtectedBlockTest, Refusals_UnsetPointerShortImageMissingDataUnknownKind) {
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    std::vector<uint16_t> image = emu::BrakBuildNvmImage({}).BankWords(0);
    const uint32_t words = static_cast<uint32_t>(image.size());
    uint16_t data[4] = {1, 2, 3, 4};
    brak_protected_block block{0x30, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 3, 0xFFFF, data};
    image[0x30] = 0xFFFF;
    const std::vector<uint16_t> before = image;
    EXPECT_EQ(brak_write_protected_block(&Hw(), &block, image.data(), words), BRAK_ERR_CONFIG);
    EXPECT_EQ(image, before);
    // The block would end one word past a short image.
    image[0x30] = 0x0D00;
    EXPECT_EQ(brak_write_protected_block(&Hw(), &block, image.data(), 0x0D02), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_read_protected_block(&Hw(), &block, image.data(), 0x0D02), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_read_protected_block(&Hw(), &block, image.data(), 0x0D03), BRAK_SUCCESS);
    // A pointer word outside the image when sizing.
    brak_protected_block unsized{0x30, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 0, 0xFFFF, data};
    EXPECT_EQ(brak_get_protected_block_size(&Hw(), &unsized, image.data(), 0x30), BRAK_ERR_PARAM);
    brak_protected_block odd{0x30, 0x20, 1, 0, 0, 0xFFFF, data};
    EXPECT_EQ(brak_get_protected_block_size(&Hw(), &odd, image.data(), words), BRAK_ERR_PARAM);
    brak_protected_block no_data{0x30, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 3, 0xFFFF, nullptr};
    EXPECT_EQ(brak_read_protected_blocks(&Hw(), &no_data, 1, image.data(), words), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_write_protected_blocks(&Hw(), nullptr, 0, image.data(), words), BRAK_ERR_PARAM);
    EXPECT_EQ(brak_read_protected_blocks(&Hw(), &block, 0, image.data(), words), BRAK_SUCCESS);
}

// Read from the device and written back into the device's shadow RAM under write ownership.
TEST_F(BrakProtectedBlockTest, DeviceRoundTrip_WrittenUnderOwnership) {
    ASSERT_NO_FATAL_FAILURE(Up("", kImageFirst));
    uint16_t data[3] = {};
    brak_protected_block block{0x30, BRAK_PROTECTED_BLOCK_WORD_LENGTH, 1, 0, 0, 0xFFFF, data};
    ASSERT_EQ(brak_get_protected_block_size(&Hw(), &block, nullptr, 0), BRAK_SUCCESS);
    ASSERT_EQ(block.size, 3);
    ASSERT_EQ(brak_read_protected_block(&Hw(), &block, nullptr, 0), BRAK_SUCCESS);
    EXPECT_EQ(data[1], 0x3001);
    data[1] = 0x7777;
    // The module's callers hold the tools queue around the NVM commands.
    ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);
    ASSERT_EQ(brak_acquire_nvm(&Hw(), BRAK_RESOURCE_WRITE), BRAK_SUCCESS);
    EXPECT_EQ(brak_write_protected_block(&Hw(), &block, nullptr, 0), BRAK_SUCCESS);
    brak_release_nvm(&Hw());
    ASSERT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(emu::brakimage::kSectionBlock30 + 1), 0x7777);
    EXPECT_EQ(Adapter().Word(emu::brakimage::kSectionBlock30 + 2), 0x3002);
}

}  // namespace

namespace {

// Shadow-RAM image writes through the 40G module as opened (its own function table): the direct road
// on the adapter's queue and the base driver's road in driverless mode.
class BrakImageWriteTest : public BrakModuleTest {
protected:
    // A first-generation adapter whose map version locates every MAC (2.48).
    static constexpr const char* kMapKeys = "sr_0x29=0x2048 sr_0x2B=0x4010";

    // A new image for the adapter: other MAC addresses, another NVM version, pointer words of its own.
    std::vector<uint16_t> NewImage(uint8_t seed = 0x77) {
        emu::BrakImageOptions options;
        options.MacSeed = seed;
        options.NvmVersion = 0x7002;
        std::vector<uint16_t> words = emu::BrakBuildNvmImage(options).BankWords(0);
        words[0x09] = 0x8555;  // module 3 somewhere else
        return words;
    }
    std::vector<uint16_t> DeviceWords() {
        std::vector<uint16_t> words(0x8000);
        for (uint32_t i = 0; i < words.size(); ++i) words[i] = Adapter().Word(i);
        return words;
    }
    // The device keeps its own MACs (the model's image: seed 0x10) and pointer words; the rest is new.
    // The base driver's road writes the image's pointer words with their pages.
    void ExpectWrittenAndPreserved(const std::vector<uint16_t>& before, bool pointers_kept = true) {
        emu::EmuBrakAdapter& a = Adapter();
        EXPECT_EQ(a.Word(0x18), 0x7002);
        EXPECT_EQ(a.Word(0x09), pointers_kept ? before[0x09] : 0x8555);
        EXPECT_EQ(a.Word(0x0B), before[0x0B]);
        const uint32_t s = emu::brakimage::kSectionMac;
        for (uint32_t pf : {0u, 7u, 15u}) {
            const std::array<uint8_t, 6> mac = emu::BrakImageMac(0x10, 0, pf);
            EXPECT_EQ(a.Word(s + 0x59 + 4 * pf), mac[0] | mac[1] << 8) << pf;
            EXPECT_EQ(a.Word(s + 0x59 + 4 * pf + 2), mac[4] | mac[5] << 8) << pf;
        }
        const std::array<uint8_t, 6> san = emu::BrakImageMac(0x10, 1, 4);
        EXPECT_EQ(a.Word(emu::brakimage::kSectionSan + 1 + 3 * 4 + 2), san[4] | san[5] << 8);
        const std::array<uint8_t, 6> serial = emu::BrakImageMac(0x10, 5, 0);
        EXPECT_EQ(a.Word(emu::brakimage::kSectionP7 + 0x40 + 2), serial[4] | serial[5] << 8);
        const std::array<uint8_t, 6> port = emu::BrakImageMac(0x10, 3, 2);
        EXPECT_EQ(a.Word(emu::brakimage::kSectionP7 + 0x60 + 4), port[4] | port[5] << 8);
        EXPECT_EQ(a.Word(0x3F), emu::BrakShadowChecksum(a));
    }
};

// Direct road: written in 4 KiB pieces under write ownership, the device's MACs and pointer words kept,
// the checksum brought up to date and ownership given back.
TEST_F(BrakImageWriteTest, DirectRoad_PiecesMacsAndPointersKept) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys}), KOP_SUCCESS);
    const std::vector<uint16_t> before = DeviceWords();
    std::vector<uint16_t> image = NewImage();
    const uint32_t updates = Commands(0x0703);
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0703) - updates, 16u + 1u);  // sixteen pieces, then the checksum word
    ExpectWrittenAndPreserved(before);
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
}

// Direct road, a piece the firmware refuses: that piece goes word by word, skipping the words the
// reference image already holds; a failed piece is the answer even though the checksum was updated.
TEST_F(BrakImageWriteTest, DirectRoad_RefusedPieceWordByWordSkippingReferenceWords) {
    ASSERT_EQ(OpenModule({.Keys = std::string(kMapKeys) + " fault_0x0703=1:1"}), KOP_SUCCESS);
    std::vector<uint16_t> reference = DeviceWords();
    std::vector<uint16_t> image = reference;
    image[0x18] = 0x7003;
    image[0x90A] = 0x1234;  // past the first piece: written with its piece
    const uint32_t updates = Commands(0x0703);
    ASSERT_EQ(KopWriteSharedEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 1, 1,
                                        reference.data()),
              KOP_SUCCESS);
    // The refused first piece, one word (0x18) of it, fifteen pieces and the checksum.
    EXPECT_EQ(Commands(0x0703) - updates, 1u + 1u + 15u + 1u);
    EXPECT_EQ(Adapter().Word(0x18), 0x7003);
    EXPECT_EQ(Adapter().Word(0x90A), 0x1234);
    EXPECT_EQ(Adapter().Word(0x3F), emu::BrakShadowChecksum(Adapter()));
}

// Direct road, a read-only word: the firmware refuses its piece (return code 1), the piece goes word
// by word, the read-only word is skipped and the write succeeds with a valid checksum.
TEST_F(BrakImageWriteTest, DirectRoad_ReadOnlyWordSkipped) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys}), KOP_SUCCESS);
    std::vector<uint16_t> reference = DeviceWords();
    std::vector<uint16_t> image = reference;
    image[0x1234] = 0xABCD;
    image[0x1235] = 0xBCDE;
    Adapter().Nvm.ReadOnlyWords = {0x1235};
    ASSERT_EQ(KopWriteSharedEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 1, 1,
                                        reference.data()),
              KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(0x1234), 0xABCD);
    EXPECT_EQ(Adapter().Word(0x1235), reference[0x1235]);
    EXPECT_EQ(Adapter().Word(0x3F), emu::BrakShadowChecksum(Adapter()));
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
}

// Base-driver road: pages of 4 KiB in one transaction, a page with a read-only word rewritten word by
// word (the read-only word stays), busy answers waited out, the last 4 KiB word by word; MACs kept,
// the image's pointer words written with their pages.
TEST_F(BrakImageWriteTest, BaseDriverRoad_ReadOnlyPageWordByWordBusyRetried) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys, .Rings = false}), KOP_SUCCESS);
    const std::vector<uint16_t> before = DeviceWords();
    std::vector<uint16_t> image = NewImage();
    image[0x1234] = 0xABCD;  // in the page with the read-only word
    image[0x1235] = 0xBCDE;  // the read-only word
    image[0x7900] = 0x4321;  // in the last 4 KiB
    Adapter().Nvm.ReadOnlyWords = {0x1235};
    Adapter().Nvm.BusyWrites = 2;
    ASSERT_EQ(KopWriteSharedEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(Adapter().Nvm.PageWrites, 14u);  // 15 pages below 0xF000, one of them word by word
    EXPECT_EQ(Adapter().Nvm.RefusedWrites, 2u);  // the page, then the word
    EXPECT_GT(Adapter().Nvm.WordWrites, 2048u);
    EXPECT_EQ(Adapter().Word(0x1234), 0xABCD);
    EXPECT_EQ(Adapter().Word(0x1235), before[0x1235]);
    EXPECT_EQ(Adapter().Word(0x7900), 0x4321);
    EXPECT_FALSE(Adapter().TransactionOpen);
    ExpectWrittenAndPreserved(before, false);
}

// Base-driver road: a write that fails otherwise closes the transaction and is the answer; nothing of
// the transaction reaches the flash.
TEST_F(BrakImageWriteTest, BaseDriverRoad_FailureClosesTheTransaction) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys, .Rings = false}), KOP_SUCCESS);
    std::vector<uint16_t> image = NewImage();
    Adapter().Nvm.BusyWrites = 5000;  // longer than the 1,800 tries
    EXPECT_EQ(KopWriteSharedEepromImage(Handle, image.data(), static_cast<uint32_t>(image.size()), 1, 0, nullptr),
              KOP_FLASH_BUSY);
    EXPECT_FALSE(Adapter().TransactionOpen);
    EXPECT_NE(Adapter().Word(0x18), 0x7002);
}

// Keep-configuration merge: the device's protected blocks go into the new image before it is written;
// a block whose size differs between the images stops the write before anything is written.
TEST_F(BrakImageWriteTest, KeepConfig_ProtectedBlocksMergedSizeMismatchRefused) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys}), KOP_SUCCESS);
    std::vector<uint16_t> current = DeviceWords();
    emu::BrakImageOptions options;
    options.Block30 = {0x9001, 0x9002};
    options.Word33 = 0x9933;
    options.NvmVersion = 0x7002;
    std::vector<uint16_t> image = emu::BrakBuildNvmImage(options).BankWords(0);
    ASSERT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), static_cast<uint32_t>(image.size()), 1,
                                            current.data(), 0x40, nullptr, 0),
              KOP_SUCCESS);
    EXPECT_EQ(Adapter().Word(emu::brakimage::kSectionBlock30 + 1), 0x3001);
    EXPECT_EQ(Adapter().Word(0x33), 0x0033);
    EXPECT_EQ(Adapter().Word(0x18), 0x7002);
    EXPECT_EQ(Adapter().Word(0x3F), emu::BrakShadowChecksum(Adapter()));

    options.Block31 = {0x9101, 0x9102, 0x9103};  // one word longer than the device's
    options.NvmVersion = 0x7004;
    image = emu::BrakBuildNvmImage(options).BankWords(0);
    current = DeviceWords();
    const uint32_t updates = Commands(0x0703);
    EXPECT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), static_cast<uint32_t>(image.size()), 1,
                                            current.data(), 0x40, nullptr, 0),
              KOP_CANNOT_MERGE_EEPROM_IMAGES);
    EXPECT_EQ(Commands(0x0703), updates);
    EXPECT_EQ(Adapter().Word(0x18), 0x7002);
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
}

// Feature configuration: each device entry's value replaces the image entry of the same identity;
// device entries the image lacks are dropped, image entries the device lacks keep their values.
TEST_F(BrakImageWriteTest, FeatureConfig_DeviceValuesIntoMatchingImageEntries) {
    // The device list: 0xFFF1 = 0x6403 and 0x2222 = 0x1111.
    ASSERT_EQ(OpenModule({.Keys = std::string(kMapKeys) + " sr_0x600=4 sr_0x603=0x2222 sr_0x604=0x1111"}),
              KOP_SUCCESS);
    emu::BrakImageOptions options;
    options.Features = {{0x1234, 0x5555}, {0xFFF1, 0xF401}};
    std::vector<uint16_t> image = emu::BrakBuildNvmImage(options).BankWords(0);
    ASSERT_EQ(KopPreserveFeatureConfig(Handle, image.data(), static_cast<uint32_t>(image.size())), KOP_SUCCESS);
    const uint32_t list = emu::brakimage::kSectionFeatures;
    EXPECT_EQ(image[list], 4);
    EXPECT_EQ(image[list + 1], 0x1234);
    EXPECT_EQ(image[list + 2], 0x5555);
    EXPECT_EQ(image[list + 3], 0xFFF1);
    EXPECT_EQ(image[list + 4], 0x6403);
    // No list on the device: its status, the image untouched.
    ASSERT_NO_FATAL_FAILURE(CloseModule());
    ASSERT_EQ(OpenModule({.Keys = std::string(kMapKeys) + " sr_0x49=0xFFFF"}), KOP_SUCCESS);
    const std::vector<uint16_t> kept = image;
    EXPECT_EQ(KopPreserveFeatureConfig(Handle, image.data(), static_cast<uint32_t>(image.size())),
              KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(image, kept);
}

// PF allocation and OEM technology word: copied from the device when the allocation lengths agree;
// another length leaves the allocation alone and answers 0; positions past the image are refused.
TEST_F(BrakImageWriteTest, MfpConfig_PfAllocationAndOemWord) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys}), KOP_SUCCESS);
    emu::BrakImageOptions options;
    options.OemWord = 0x5A5A;
    options.PfAllocation = 0x0900;
    std::vector<uint16_t> image = emu::BrakBuildNvmImage(options).BankWords(0);
    std::vector<uint8_t> bytes(2);
    const uint32_t s = emu::brakimage::kSectionMac;
    const uint32_t words = static_cast<uint32_t>(image.size());
    ASSERT_EQ(_KopBrakPreserveMfpConfig(Handle, image.data(), words, bytes.data()), KOP_SUCCESS);
    EXPECT_EQ(image[s + 4], 0x0C0E);
    EXPECT_EQ(image[s + 0xA6], 0x0100);
    EXPECT_EQ(image[s + 0xA6 + 15], 0x010F);
    // A block of another length: left as it is.
    image = emu::BrakBuildNvmImage(options).BankWords(0);
    image[s + 0xA5] = 15;
    EXPECT_EQ(_KopBrakPreserveMfpConfig(Handle, image.data(), words, bytes.data()), KOP_SUCCESS);
    EXPECT_EQ(image[s + 0xA6], 0x0900);
    // The allocation would end past the image.
    image[s + 0xA5] = 16;
    EXPECT_EQ(_KopBrakPreserveMfpConfig(Handle, image.data(), s + 0xB0, bytes.data()), KOP_EEPROM_IMAGE_BAD);
    EXPECT_EQ(_KopBrakPreserveMfpConfig(Handle, image.data(), words, nullptr), KOP_INVALID_PARAMETER);
}

}  // namespace

namespace {

// Port MACs follow the PFs into the image: device port 0 (lowest PF 0) goes to PF 0's image port 1;
// device port 1, whose lowest PF's image port is taken, and device port 3, which has no PF, go to the
// free image ports 0 and 3 in order; device port 2's MAC equals PF 5's LAN MAC and is replaced by PF
// 2's. The 40Gb MAC sections are the device's afterwards.
TEST_F(BrakImageWriteTest, MacsToImage_PortMacsFollowThePfs) {
    const std::string keys = std::string(kMapKeys) +
                             " sr_0x0A76=1 sr_0x0A7E=1 sr_0x0A86=1 sr_0x0A8E=1"    // PFs 3, 7, 11, 15 on port 1
                             " sr_0x0C6D=0xA002 sr_0x0C6E=0x10C9 sr_0x0C6F=0x0203";  // PF 5's LAN MAC: port 2's
    ASSERT_EQ(OpenModule({.Keys = keys}), KOP_SUCCESS);
    std::vector<uint16_t> image = NewImage();
    image[emu::brakimage::kSectionP7 + 0x70] = 1;  // PF 0 on image port 1
    ASSERT_EQ(_KopBrakWriteMacAddressToImage(Handle, image.data(), static_cast<uint32_t>(image.size())),
              KOP_SUCCESS);
    auto port_mac = [&](uint32_t b) {
        const uint32_t p7 = emu::brakimage::kSectionP7;
        return std::vector<uint16_t>{image[p7 + 0x50 + 2 * b], image[p7 + 0x51 + 2 * b], image[p7 + 0x60 + 2 * b]};
    };
    EXPECT_EQ(port_mac(0), BrakImageMacWords(0x10, 3, 1));
    EXPECT_EQ(port_mac(1), BrakImageMacWords(0x10, 3, 0));
    EXPECT_EQ(port_mac(2), BrakImageMacWords(0x10, 0, 2));
    EXPECT_EQ(port_mac(3), BrakImageMacWords(0x10, 3, 3));
    for (uint32_t j = 0; j < 4; ++j)
        EXPECT_EQ(image[emu::brakimage::kSection40GbMacs + 8 * j + 1], 0x1000 | j << 4) << j;
}

// A LAN MAC location past the image's end stops the preservation.
TEST_F(BrakImageWriteTest, MacsToImage_LocationPastTheImageRefused) {
    ASSERT_EQ(OpenModule({.Keys = kMapKeys}), KOP_SUCCESS);
    std::vector<uint16_t> image = NewImage();
    EXPECT_EQ(_KopBrakWriteMacAddressToImage(Handle, image.data(), emu::brakimage::kSectionMac + 0x60),
              KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
}

}  // namespace

namespace {

// Transition to the flat layout on a second-generation adapter: the device's MACs (immediate fields and
// tables) and feature values go into the new image's PFA, which lands at shadow-RAM word 0x6800 with a
// valid checksum; with flags 0x0A the image's own PFA is written as it is.
TEST_F(BrakImageWriteTest, TransitionToFlat_PfaFromTheDeviceAtWord0x6800) {
    ASSERT_EQ(OpenModule({.Keys = "device=0x2038"}), KOP_SUCCESS);
    emu::BrakImageOptions options;
    options.SecondGeneration = true;
    options.Flat = true;
    options.Size = 0x800000;
    options.MacSeed = 0x77;
    options.Features = {{0xFFF1, 0xF401}};
    const std::vector<uint16_t> built = emu::BrakBuildNvmImage(options).BankWords(0);
    struct Case {
        uint32_t Flags;
        uint8_t Seed;       // whose MACs the PFA holds
        uint16_t LinkMode;  // the feature value it holds
    };
    for (const Case& c : {Case{0, 0x10, 0x6403}, Case{0x0A, 0x77, 0xF401}}) {
        std::vector<uint16_t> image = built;
        ASSERT_EQ(_KopBrakPreserveFieldsInTransitionToFlat(Handle, c.Flags, image.data(),
                                                           static_cast<uint32_t>(image.size())),
                  KOP_SUCCESS)
            << c.Flags;
        const uint32_t pfa = image[0x40];
        const uint32_t length = image[pfa];
        emu::EmuBrakAdapter& a = Adapter();
        for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(a.Word(0x6800 + i), image[pfa + i]) << c.Flags << "/" << i;
        EXPECT_EQ(a.Word(0x3F), emu::BrakShadowChecksum(a));
        uint32_t at = 0, n = 0;
        ASSERT_EQ(_KopBrakFindPfaRecord(image.data() + pfa, length, 0x000F, &at, &n), KOP_SUCCESS);
        EXPECT_EQ(std::vector<uint16_t>(image.begin() + pfa + at + 2 + 4 * 9, image.begin() + pfa + at + 2 + 4 * 9 + 3),
                  BrakImageMacWords(c.Seed, 0, 9))
            << c.Flags;
        ASSERT_EQ(_KopBrakFindPfaRecord(image.data() + pfa, length, 0x0001, &at, &n), KOP_SUCCESS);
        const uint16_t* immediate = image.data() + pfa + at + 2;
        // Port 1's word 0 (identity 60 + 0xA00 + 0x200) and the serial MAC's word 2 (identity 70).
        uint32_t seen = 0;
        for (uint32_t p = 0; p < immediate[0]; ++p) {
            seen += immediate[1 + 2 * p] == 60 + 0xA00 + 0x200 || immediate[1 + 2 * p] == 70;
            if (immediate[1 + 2 * p] == 60 + 0xA00 + 0x200) {
                EXPECT_EQ(immediate[2 + 2 * p], BrakImageMacWords(c.Seed, 3, 1)[0]) << c.Flags;
            }
            if (immediate[1 + 2 * p] == 70) {
                EXPECT_EQ(immediate[2 + 2 * p], BrakImageMacWords(c.Seed, 5, 0)[2]) << c.Flags;
            }
        }
        EXPECT_EQ(seen, 2u);
        ASSERT_EQ(_KopBrakFindPfaRecord(image.data() + pfa, length, 0x0000, &at, &n), KOP_SUCCESS);
        EXPECT_EQ(image[pfa + at + 2], 0xFFF1);
        EXPECT_EQ(image[pfa + at + 3], c.LinkMode) << c.Flags;
    }
}

// The device's OEM technology word (word 4 of the section word 0x48 names) lands in the PFA's
// immediate field 0x2C00 and nowhere else; a PFA without that field is refused unchanged.
TEST_F(BrakImageWriteTest, CopyMfpConfig_OemTechnologyIntoThePfa) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    const uint32_t section = Adapter().Word(0x48);
    Adapter().SetWord(section + 4, 0xBEEF);
    std::vector<uint16_t> pfa = {11, 0x0001, 7, 3, 0x4846, 0x1111, 0x2C00, 0x0000, 0x5246, 0x2222, 0xFFFF};
    ASSERT_EQ(_KopBrakCopyMfpConfigFromDeviceToPfaBuffer(Handle, pfa.data(), 11), KOP_SUCCESS);
    EXPECT_EQ(pfa, (std::vector<uint16_t>{11, 0x0001, 7, 3, 0x4846, 0x1111, 0x2C00, 0xBEEF, 0x5246, 0x2222, 0xFFFF}));
    std::vector<uint16_t> without = {9, 0x0001, 5, 2, 0x4846, 0x1111, 0x5246, 0x2222, 0xFFFF};
    const std::vector<uint16_t> before = without;
    EXPECT_EQ(_KopBrakCopyMfpConfigFromDeviceToPfaBuffer(Handle, without.data(), 9), KOP_INVALID_PARAMETER);
    EXPECT_EQ(without, before);
}

// A PFA walk stops at a corrupt record length and at the end marker; a PFA that would end past the
// image is refused before anything is written.
TEST_F(BrakImageWriteTest, Pfa_CorruptLengthEndMarkerAndBounds) {
    ASSERT_EQ(OpenModule({.Keys = "device=0x2038"}), KOP_SUCCESS);
    uint16_t pfa[] = {8, 0x0005, 2, 0xAAAA, 0xBBBB, 0xFFFF, 0, 0};
    uint32_t at = 0, n = 0;
    EXPECT_EQ(_KopBrakFindPfaRecord(pfa, 8, 0x0005, &at, &n), KOP_SUCCESS);
    EXPECT_EQ(at, 1u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(_KopBrakFindPfaRecord(pfa, 8, 0x0001, &at, &n), KOP_INVALID_PARAMETER);
    pfa[2] = 8;  // not below the area's length
    EXPECT_EQ(_KopBrakFindPfaRecord(pfa, 8, 0x0001, &at, &n), KOP_EEPROM_IMAGE_BAD);
    pfa[2] = 0;
    EXPECT_EQ(_KopBrakFindPfaRecord(pfa, 8, 0x0001, &at, &n), KOP_EEPROM_IMAGE_BAD);
    std::vector<uint16_t> image(0x1000, 0);
    image[0x40] = 0xF00;
    image[0xF00] = 0x200;  // ends past the image's 0x1000 words
    const uint32_t updates = Commands(0x0703);
    EXPECT_EQ(_KopBrakPreserveFieldsInTransitionToFlat(Handle, 0x0A, image.data(), 0x1000), KOP_EEPROM_IMAGE_BAD);
    EXPECT_EQ(Commands(0x0703), updates);
}

}  // namespace

}  // namespace brakimage_test
