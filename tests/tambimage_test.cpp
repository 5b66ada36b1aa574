// The gigabit module's work on EEPROM contents on the emulated tula ports (Microwire parts of 256
// words, whose default image carries an ASF area with its CRC and an alternate-address block),
// opened through module 0 and driven through the public dispatchers: image writes that keep the
// adapter's addresses, skip unchanged words and stop at the first failure; the keep-configuration
// write; the ASF CRC; the MAC address kinds of both ports; the version texts and the ASF generation.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module0/mell_type.h"
#include "../adapters/module0/tamb_i.h"
#include "kopmemory.h"
#include "support/tambadapter.h"

namespace tambimage_test {

namespace {

constexpr uint32_t kEeprom = KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kWords = 256;
constexpr uint16_t kCrcWord = 0xF7;
constexpr uint16_t kTula = 0x0A04;   // MAC id 7
constexpr uint16_t kTula3 = 0x0A05;  // MAC id 8
constexpr uint16_t kParv = 0x0A09;   // MAC id 11
constexpr uint16_t kFesk = 0x0A0B;   // MAC id 13
constexpr uint16_t kHespa = 0x0A21;  // MAC id 66
constexpr uint16_t kPondo = 0x0A22;  // MAC id 67
constexpr uint16_t kFrusk = 0x0A26;  // MAC id 72

// The second port of the adapter at 0:3:0: its own registers and ports, the NVM of the first.
constexpr const char* kTambSecondPort =
    "function 0:3:0.1 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0200000:0x20000 bar1=mem32:0xF0300000:0x10000 bar2=io:0xE100:0x20 caps=pm,msi,pcix@0xE4 "
    "driver=tambg unit=1\n";

class TambImageTest : public TambModuleTest {
protected:
    // A port of the device ID with a 256-word EEPROM (keys may name another size) whose writes take
    // 100 us: the words still wait on the part, briefly.
    void Open(const std::string& keys = "", uint16_t device = kTula, const std::string& extra = "") {
        std::string function = kTambFunction;
        char id[8];
        std::snprintf(id, sizeof(id), "0x%04X", device);
        function.replace(function.find("0x0A04"), 6, id);
        ASSERT_EQ(OpenModule(
                      {.Keys = "eeprom_words=256 eeprom_write_us=100 " + keys, .Extra = extra, .InitFlags = kEeprom, .Function = function}),
                  KOP_SUCCESS);
    }
    // Opens the second port (released by the test).
    KOP_ADAPTER_HANDLE OpenSecondPort() {
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 1);
        KOP_ADAPTER_HANDLE port = nullptr;
        EXPECT_EQ(KopInitializeAdapter(location, nullptr, &port, kEeprom), KOP_SUCCESS);
        return port;
    }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    static uint16_t Sum(const std::vector<uint16_t>& words) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i <= 0x3F; ++i) sum = static_cast<uint16_t>(sum + words[i]);
        return sum;
    }
    // An image unlike the EEPROM in every address word; its ASF CRC byte and checksum word wrong.
    std::vector<uint16_t> NewImage() {
        std::vector<uint16_t> image = Words();
        for (uint16_t first : {0x00, 0x80, 0xC0}) {
            for (uint16_t i = 0; i < 3; ++i) image[first + i] = static_cast<uint16_t>(0x1100 * (first / 0x40 + 1) + i);
        }
        image[0x20] = 0xBEEF;
        image[kCrcWord] = static_cast<uint16_t>(image[kCrcWord] & 0x00FF);
        image[0x3F] = 0;
        return image;
    }
};

std::array<uint8_t, 6> AddressOf(const std::vector<uint16_t>& words, uint32_t first) {
    std::array<uint8_t, 6> address{};
    for (uint32_t i = 0; i < 3; ++i) {
        address[2 * i] = static_cast<uint8_t>(words[first + i]);
        address[2 * i + 1] = static_cast<uint8_t>(words[first + i] >> 8);
    }
    return address;
}

}  // namespace

// Ids 7 and 8 (devices 0x0A04, 0x0A05).
class TambImageIdTest : public TambImageTest, public testing::WithParamInterface<uint16_t> {};

// The model computes the default image's CRC on its own: the module must read it as valid.
TEST_P(TambImageIdTest, TheDefaultImageHasAValidAsfCrc) {
    ASSERT_NO_FATAL_FAILURE(Open("", GetParam()));
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(KopGetAsfEepromSupport(Handle), 1u);
}

// An image write with the overwrite-MAC flag 0 and 1; the caller passes the current contents, so
// only the words that differ are written.
class TambImageKeepTest : public TambImageTest, public testing::WithParamInterface<std::pair<uint16_t, uint8_t>> {};

TEST_P(TambImageKeepTest, AnImageWriteKeepsTheAdapterAddressesUnlessAskedNotTo) {
    const auto [device, overwrite_mac] = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open("", device));
    // The adapter's entries of ports 1 and 2 are what the default image holds at 0x80 and 0xC0.
    const std::vector<uint16_t> before = Words();
    std::vector<uint16_t> image = NewImage();
    const std::vector<uint16_t> written = image;
    std::vector<uint16_t> current = before;
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), kWords, overwrite_mac, current.data()), KOP_SUCCESS);

    const std::vector<uint16_t>& source = overwrite_mac == 0 ? before : written;
    for (uint16_t first : {0x00, 0x80, 0xC0}) EXPECT_EQ(AddressOf(Words(), first), AddressOf(source, first)) << first;
    // The caller's image carries the addresses written.
    EXPECT_EQ(AddressOf(image, 0), AddressOf(source, 0));
    EXPECT_EQ(Words()[0x20], 0xBEEF);
    // The image's CRC byte is replaced by the CRC of the area: with the adapter's addresses kept
    // the area is the default image's, whose CRC the model made.
    if (overwrite_mac == 0) {
        EXPECT_EQ(Words()[kCrcWord], before[kCrcWord]);
    } else {
        EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, nullptr, 0), KOP_SUCCESS);
    }
    EXPECT_EQ(Sum(Words()), 0xBABA);
}

INSTANTIATE_TEST_SUITE_P(Ids, TambImageIdTest, testing::Values(kTula, kTula3));
INSTANTIATE_TEST_SUITE_P(Flags, TambImageKeepTest,
                         testing::Values(std::pair<uint16_t, uint8_t>{kTula, 0},
                                         std::pair<uint16_t, uint8_t>{kTula3, 0},
                                         std::pair<uint16_t, uint8_t>{kTula, 1}));

// The ASF CRC the module stores over a changed area is the one the module then verifies.
TEST_F(TambImageTest, AChangedAreaGetsItsCrc) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<uint16_t> current = Words();
    std::vector<uint16_t> image = Words();
    image[0x50] = 0x0BAD;
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), kWords, 1, current.data()), KOP_SUCCESS);
    EXPECT_EQ(Words()[0x50], 0x0BAD);
    EXPECT_NE(Words()[kCrcWord], current[kCrcWord]);
    EXPECT_EQ(Words()[kCrcWord] & 0xFF, current[kCrcWord] & 0xFF);
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, nullptr, 0), KOP_SUCCESS);
}

TEST_F(TambImageTest, WordsTheCurrentContentsAlreadyHoldAreNotWritten) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<uint16_t> image = NewImage();
    std::vector<uint16_t> current = image;
    // The caller believes word 0x30 already holds the image's value; it does not.
    image[0x30] = current[0x30] = 0x6666;
    Words()[0x30] = 0x5555;
    // The caller knows word 0x31 differs.
    image[0x31] = 0x7777;
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), kWords, 1, current.data()), KOP_SUCCESS);
    EXPECT_EQ(Words()[0x30], 0x5555);
    EXPECT_EQ(Words()[0x31], 0x7777);
    // The checksum is made for what the EEPROM holds.
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
}

// A failed word ends the write before the CRCs and the checksum; an SPI part is still reloaded.
TEST_F(TambImageTest, AFailingWordEndsTheWriteBeforeTheCrcAndChecksum) {
    struct Case {
        const char* Name;
        const char* Keys;
        uint16_t Device;
        uint32_t Words;
        uint32_t Reloads;
    };
    // The first five writes the part starts pass, the sixth never completes.
    const Case cases[] = {
        {"Microwire", "eeprom_write=never@5", kTula, kWords, 0},
        {"SPI", "eeprom=spi eeprom_words=512 eeprom_write=never@5", kParv, 512, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys, c.Device));
        const std::vector<uint16_t> before = Words();
        std::vector<uint16_t> image(c.Words);
        for (uint32_t i = 0; i < c.Words; ++i) image[i] = static_cast<uint16_t>(0x4000 + i);
        const uint32_t reloads = Model().Nvm->Reloads;
        EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), c.Words, 1, nullptr), KOP_EEPROM_WRITE_FAILURE);
        // The words before the failed one are written, the rest (checksum and CRC words too) are not.
        uint32_t written = 0;
        while (written < c.Words && Words()[written] == image[written]) ++written;
        EXPECT_GE(written, 4u);
        EXPECT_LE(written, 5u);
        for (uint32_t i = written; i < c.Words; ++i) ASSERT_EQ(Words()[i], before[i]) << i;
        EXPECT_EQ(Model().Nvm->Reloads - reloads, c.Reloads);
        CloseModule();
    }
}

TEST_F(TambImageTest, VerifyReportsAWrongCrcOnTheEepromAndOnAnImage) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<uint16_t> image = Words();
    image[0x41] ^= 0x0100;
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, image.data(), kWords), KOP_ASF1_CRC_VALIDATION_FAILED);
    // Updating an image stores its CRC there and leaves the EEPROM alone.
    const std::vector<uint16_t> before = Words();
    EXPECT_EQ(KopUpdateManageabilityCrcs(Handle, image.data(), kWords), KOP_SUCCESS);
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, image.data(), kWords), KOP_SUCCESS);
    EXPECT_NE(image[kCrcWord], before[kCrcWord]);
    EXPECT_EQ(Words(), before);
    // An image too short for the area.
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, image.data(), 0xF0), KOP_EEPROM_INDEX_BAD_OUT_RANGE);

    Words()[0xF0] ^= 0x0001;
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, nullptr, 0), KOP_ASF1_CRC_VALIDATION_FAILED);
}

TEST_F(TambImageTest, KeepingTheConfigurationNeedsBlocksFromTheCaller) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<uint16_t> before = Words();
    std::vector<uint16_t> image = NewImage();
    // The tula group's shared code finds no protected blocks of its own.
    EXPECT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), kWords, 1, nullptr, 0xFFFFFFFF, nullptr, 0),
              KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Words(), before);

    // A list of one block, words 0x20-0x21 of the current NVM, handed over to the write.
    Words()[0x20] = 0x1234;
    Words()[0x21] = 0x5678;
    auto* block = static_cast<mell_protected_block*>(KOP_ALLOCATE(sizeof(mell_protected_block)));
    ASSERT_NE(block, nullptr);
    block->word = 0x20;
    block->size = 2;
    block->mask = 0xFFFF;
    std::vector<uint16_t> current = Words();
    EXPECT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), kWords, 1, current.data(), 0, block, 1), KOP_SUCCESS);
    EXPECT_EQ(Words()[0x20], 0x1234);
    EXPECT_EQ(Words()[0x21], 0x5678);
    EXPECT_EQ(Words()[0x80], image[0x80]);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
}

// A Hespa image written keeping the configuration: each block the kind mask picks takes the bits
// of its mask from the saved contents the caller passes and the rest from the NVM; word 0x24 of
// each port's copy keeps bits 10 and 7. A word no block holds, and every word under another kind
// mask, comes from the image.
TEST_F(TambImageTest, TheHespaKeepsTheMaskedBitsOfItsConfigurationWords) {
    constexpr uint32_t kHespaWords = 512;
    constexpr uint16_t kPorts[] = {0x00, 0x80, 0xC0, 0x100};
    std::string function = kTambFunction;
    function.replace(function.find("0x0A04"), 6, "0x0A21");
    struct Case {
        uint32_t Kinds;
        uint16_t Word24;  // NVM 0x1234, saved 0xFFFF, image 0
    };
    for (const Case& c : {Case{0x8, 0x16B4}, Case{0x1, 0x0000}}) {
        SCOPED_TRACE(c.Kinds);
        CloseModule();
        ASSERT_EQ(OpenModule({.Keys = "eeprom_words=512", .InitFlags = kEeprom, .Function = function}), KOP_SUCCESS);
        std::vector<uint16_t> saved = Words();
        std::vector<uint16_t> image = Words();
        for (const uint16_t port : kPorts) {
            for (const uint16_t word : {0x24, 0x25}) {
                Words()[port + word] = 0x1234;
                saved[port + word] = 0xFFFF;
                image[port + word] = 0;
            }
        }
        ASSERT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), kHespaWords, 1, saved.data(), c.Kinds, nullptr,
                                                0),
                  KOP_SUCCESS);
        for (const uint16_t port : kPorts) {
            EXPECT_EQ(Words()[port + 0x24], c.Word24) << port;
            EXPECT_EQ(Words()[port + 0x25], 0) << port;
        }
    }
}

TEST_F(TambImageTest, AddressKindsOfBothPorts) {
    ASSERT_NO_FATAL_FAILURE(Open("", 0x0A04, kTambSecondPort));
    KOP_ADAPTER_HANDLE second = OpenSecondPort();
    ASSERT_NE(second, nullptr);
    const std::array<uint8_t, 6> lan = AddressOf(Words(), 0);
    const std::array<uint8_t, 6> alternate = AddressOf(Words(), Words()[0x37]);
    struct Case {
        const char* Name;
        KOP_ADAPTER_HANDLE Port;
        uint32_t Kind;
        std::array<uint8_t, 6> Expected;
    };
    auto flipped = [](std::array<uint8_t, 6> address) {
        address[5] ^= 0x01;
        return address;
    };
    const Case reads[] = {{"port 0, kind 0", Handle, 0, lan},
                          {"port 1, kind 0", second, 0, flipped(lan)},
                          {"port 0, kind 6", Handle, 6, alternate},
                          {"port 1, kind 6", second, 6, flipped(alternate)}};
    for (const Case& c : reads) {
        SCOPED_TRACE(c.Name);
        std::array<uint8_t, 6> address{};
        EXPECT_EQ(KopReadMacAddressFromEeprom(c.Port, c.Kind, address.data()), KOP_SUCCESS);
        EXPECT_EQ(address, c.Expected);
    }
    // Port 1 stores the address with the bit flipped back; the caller's buffer stays as it was.
    std::array<uint8_t, 6> address = {0x00, 0x1B, 0x21, 0x44, 0x55, 0x67};
    const std::array<uint8_t, 6> given = address;
    EXPECT_EQ(KopWriteMacAddressToEeprom(second, 0, address.data()), KOP_SUCCESS);
    EXPECT_EQ(address, given);
    EXPECT_EQ(AddressOf(Words(), 0), flipped(given));
    std::array<uint8_t, 6> back{};
    EXPECT_EQ(KopReadMacAddressFromEeprom(second, 0, back.data()), KOP_SUCCESS);
    EXPECT_EQ(back, given);

    // The tula ids have no kind 2; kinds without a rule are refused, and kind 6 is read-only.
    struct Refusal {
        uint32_t Kind;
        uint32_t Read;
        uint32_t Write;
    };
    const Refusal refusals[] = {{2, KOP_INVALID_PARAMETER, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE},
                                {3, KOP_INVALID_PARAMETER, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE},
                                {6, KOP_SUCCESS, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE}};
    const std::vector<uint16_t> before = Words();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.Kind);
        std::array<uint8_t, 6> out{};
        EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, r.Kind, out.data()), r.Read);
        EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, r.Kind, address.data()), r.Write);
    }
    EXPECT_EQ(Words(), before);
    EXPECT_EQ(KopReleaseAdapter(second), KOP_SUCCESS);
}

TEST_F(TambImageTest, AFailedWordEndsTheAddressRead) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // An alternate block reaching past the EEPROM.
    Words()[0x37] = kWords - 2;
    std::array<uint8_t, 6> address = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 6, address.data()), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(address, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
}

// The version texts of MAC ids 11 to 49 follow word 3's bit 11; the tula ids have none.
TEST_F(TambImageTest, VersionTexts) {
    struct Case {
        uint16_t Device;
        uint16_t Word3, Word8, Word9, Word5;
        uint32_t Status;
        const char* Text;
    };
    const Case cases[] = {
        {kTula, 0x0000, 0x0123, 0x4001, 0x1234, KOP_NOT_IMPLEMENTED, ""},
        {kTula3, 0x0800, 0x1234, 0x5678, 0x1234, KOP_NOT_IMPLEMENTED, ""},
        {kParv, 0x0000, 0x0123, 0x4001, 0x1234, KOP_SUCCESS, "01234001"},
        {kFesk, 0x0800, 0x2153, 0x0000, 0x1234, KOP_SUCCESS, "2.21.3"},
        {kFesk, 0x0800, 0xFFFF, 0xFFFF, 0x1234, KOP_SUCCESS, "1.35"},
        {kParv, 0x0800, 0xFFFF, 0xFFFF, 0xFFFF, KOP_NOT_IMPLEMENTED, ""},
        {kHespa, 0x0000, 0x0000, 0x0000, 0x1234, KOP_SUCCESS, "1.35"},
        {kPondo, 0x0000, 0x0000, 0x0000, 0x1234, KOP_SUCCESS, "1.34"},
        {kFrusk, 0x0000, 0x0000, 0x0000, 0x1234, KOP_SUCCESS, "1.234"},
        {kFrusk, 0x0000, 0x0000, 0x0000, 0xFFFF, KOP_NOT_IMPLEMENTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Device << " " << c.Text);
        ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64", c.Device));
        Words()[0x03] = c.Word3;
        Words()[0x08] = c.Word8;
        Words()[0x09] = c.Word9;
        Words()[0x05] = c.Word5;
        char text[64] = {};
        EXPECT_EQ(KopGetEepromVersion(Handle, text), c.Status);
        EXPECT_STREQ(text, c.Text);
        CloseModule();
    }
}

TEST_F(TambImageTest, AsfGenerationByMacId) {
    const std::pair<uint16_t, uint32_t> cases[] = {{kTula, 1}, {kTula3, 1}, {kParv, 2}, {kFesk, 2}};
    for (const auto& [device, generation] : cases) {
        ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64", device));
        EXPECT_EQ(KopGetAsfEepromSupport(Handle), generation) << device;
        CloseModule();
    }
}

TEST_F(TambImageTest, TheETrackIdIsOnlyOnTheNewFamily) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t etrack = 0;
    EXPECT_EQ(KopReadETrackId(Handle, &etrack), KOP_NOT_IMPLEMENTED);
    uint32_t offset = 0x1234;
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Handle, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0u);
}

// The parv ids on SPI parts of 512 words: the default image's ASF area and manageability checksum
// verify (checked on a copy, as an image), and an image write keeps the four ports' addresses and
// ends with both.
class TambImageParvTest : public TambImageTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(TambImageParvTest, AnImageWriteEndsWithTheAsfCrcAndTheManageabilityChecksum) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom=spi eeprom_words=512", GetParam()));
    std::vector<uint16_t> current = Words();
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, current.data(), 512), KOP_SUCCESS);
    EXPECT_EQ(KopGetAsfEepromSupport(Handle), 2u);
    std::vector<uint16_t> image = Words();
    image[0x120] ^= 0x0100;  // in the words the manageability checksum adds
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, image.data(), 512), KOP_ASF2_CHECKSUM_VALIDATION_FAILED);
    image[0x50] = 0x0BAD;  // in the ASF area
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, image.data(), 512), KOP_ASF1_CRC_VALIDATION_FAILED);

    // Four ports: the adapter's four address entries stay.
    for (uint16_t first : {0x00, 0x80, 0xC0, 0x100}) image[first] ^= 0x0200;

    const uint16_t checksum_word = 0x1A0 + 92;
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), 512, 0, current.data()), KOP_SUCCESS);
    std::vector<uint16_t> after = Words();
    for (uint16_t first : {0x00, 0x80, 0xC0, 0x100}) {
        EXPECT_EQ(AddressOf(after, first), AddressOf(current, first)) << first;
        EXPECT_EQ(image[first], current[first]) << first;
    }
    EXPECT_EQ(after[0x120], image[0x120]);
    EXPECT_NE(after[checksum_word], current[checksum_word]);
    EXPECT_NE(after[kCrcWord], current[kCrcWord]);
    EXPECT_EQ(KopVerifyManageabilityCrcs(Handle, after.data(), 512), KOP_SUCCESS);
    EXPECT_EQ(Sum(after), 0xBABA);
}

INSTANTIATE_TEST_SUITE_P(Parv, TambImageParvTest, testing::Values(kParv, kFesk));

// Address kind 2: MAC id 11 keeps it at word 0x9B; id 13 has none.
TEST_F(TambImageTest, TheSecondAddressOfMacId11) {
    ASSERT_NO_FATAL_FAILURE(Open("", kParv));
    for (uint16_t i = 0; i < 3; ++i) Words()[0x9B + i] = static_cast<uint16_t>(0x2211 + 0x2222 * i);
    std::array<uint8_t, 6> address{};
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 2, address.data()), KOP_SUCCESS);
    EXPECT_EQ(address, (std::array<uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    const std::array<uint8_t, 6> given = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    address = given;
    EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, 2, address.data()), KOP_SUCCESS);
    EXPECT_EQ(AddressOf(Words(), 0x9B), given);
    CloseModule();

    ASSERT_NO_FATAL_FAILURE(Open("", kFesk));
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 2, address.data()), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteMacAddressToEeprom(Handle, 2, address.data()), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
}

// The size word of MAC id 13's SPI parts: bits 12:10 one more each doubling from 256 words (64 and
// 128 words both 0), bit 9 set for 16 address bits; id 11 has none.
struct TambSizeWordCase {
    uint16_t Device;
    const char* Keys;
    uint16_t Expected;  // from 0xFFFF
};

class TambImageSizeWordTest : public TambImageTest, public testing::WithParamInterface<TambSizeWordCase> {};

TEST_P(TambImageSizeWordTest, SizeWordsOfTheParvIds) {
    const TambSizeWordCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(std::string("eeprom=spi ") + c.Keys, c.Device));
    Words()[0x12] = 0xFFFF;
    uint16_t size_word = 0x7777;
    EXPECT_EQ(KopCalculateEepromSizeWord(Handle, &size_word), KOP_SUCCESS);
    EXPECT_EQ(size_word, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Parv, TambImageSizeWordTest,
                         testing::Values(TambSizeWordCase{kFesk, "eeprom_words=64 eeprom_address_bits=8", 0xE1FF},
                                         TambSizeWordCase{kFesk, "eeprom_words=128 eeprom_address_bits=8", 0xE1FF},
                                         TambSizeWordCase{kFesk, "eeprom_words=256 eeprom_address_bits=8", 0xE5FF},
                                         TambSizeWordCase{kFesk, "eeprom_words=256 eeprom_address_bits=16", 0xE7FF},
                                         TambSizeWordCase{kParv, "eeprom_words=256 eeprom_address_bits=8", 0x7777}));

// MAC id 13 erases every word to 0xFFFF, the size word to 0xFFEF.
TEST_F(TambImageTest, EraseOfMacId13) {
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=64", kFesk));
    EXPECT_EQ(KopEraseEepromImage(Handle), KOP_SUCCESS);
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(Words()[i], i == 0x12 ? 0xFFEF : 0xFFFF) << i;
}

}  // namespace tambimage_test
