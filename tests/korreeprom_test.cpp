// Fast Ethernet: the Microwire EEPROM, bit by bit through the EEPROM control register.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "emupci.h"

#include "support/korrmodule.h"

namespace korreeprom_test {

// Checks the EEPROM functions from two sides: the driver reads and writes words through the
// adapter handle, and the tests look at the model's EepromWords to see what was really stored.
// Most boards hold 64 words, with the checksum in word 63 and the MAC address in words 0 to 2.
// Opening with KOP_INIT_EEPROM comes first, since the checksum functions refuse to work before the
// size is measured. A separate test runs two hosts one after the other on the same directory to
// show that the words outlive a host.
class KorrEepromTest : public KorrModuleTest {
protected:
    // Adds all words, checksum included, and lets the sum wrap at 16 bits. A valid EEPROM gives
    // 0xBABA.
    uint16_t Sum() {
        uint16_t sum = 0;
        for (uint16_t w : Model().EepromWords) sum = static_cast<uint16_t>(sum + w);
        return sum;
    }
};

TEST_F(KorrEepromTest, WordsReadAndWriteWithinTheMeasuredSize) {
    ASSERT_EQ(OpenKeys("mac=0x001122334455", KOP_INIT_EEPROM), KOP_SUCCESS);
    uint16_t word = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 0, &word), KOP_SUCCESS);
    // The first MAC byte sits in the low half of the word, so the bytes 00 11 read as 0x1100.
    EXPECT_EQ(word, 0x1100);
    EXPECT_EQ(KopReadEeprom16(Handle, 63, &word), KOP_SUCCESS);
    // Word 63 is the last of 64, so index 64 must be refused for reading and writing alike.
    EXPECT_EQ(KopReadEeprom16(Handle, 64, &word), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopWriteEeprom16(Handle, 64, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopWriteEeprom16(Handle, 20, 0xBEEF), KOP_SUCCESS);
    EXPECT_EQ(Model().EepromWords[20], 0xBEEF);
    EXPECT_EQ(KopReadEeprom16(Handle, 20, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0xBEEF);
    uint8_t mac[6] = {};
    EXPECT_EQ(KopReadAdapterMacAddress(Handle, mac), KOP_SUCCESS);
    const uint8_t expected[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Compared as vectors because EXPECT_EQ on two arrays would compare their addresses.
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(expected, expected + 6));
}

TEST_F(KorrEepromTest, LargeEepromIsAddressedWithEightBits) {
    ASSERT_EQ(OpenKeys("eeprom_words=256", KOP_INIT_EEPROM), KOP_SUCCESS);
    // Six address bits reach only 64 words. Cut to six bits, 200 would become 8, so finding the
    // value at word 200 proves that the wider address was sent.
    EXPECT_EQ(KopWriteEeprom16(Handle, 200, 0x1234), KOP_SUCCESS);
    EXPECT_EQ(Model().EepromWords[200], 0x1234);
    uint16_t word = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 255, &word), KOP_SUCCESS);
    EXPECT_EQ(word, Model().EepromWords[255]);
}

TEST_F(KorrEepromTest, ChecksumUpdateMakesTheSumBaba) {
    ASSERT_EQ(OpenKeys("", KOP_INIT_EEPROM), KOP_SUCCESS);
    // Changes the model directly, so the stored checksum is now out of date.
    Model().EepromWords[30] = 0x4242;
    uint16_t checksum = 0;
    ASSERT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_SUCCESS);
    // Calculating only returns the value; word 63 keeps the old one until KopUpdateEepromChecksum
    // writes it.
    EXPECT_NE(checksum, Model().EepromWords[63]);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().EepromWords[63], checksum);
    EXPECT_EQ(Sum(), 0xBABA);
}

TEST_F(KorrEepromTest, ChecksumNeedsAMeasuredSize) {
    ASSERT_EQ(OpenKeys(""), KOP_SUCCESS);
    // A copy of the words, to prove that the refused update wrote nothing.
    const std::vector<uint16_t> before = Model().EepromWords;
    uint16_t checksum = 0;
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
    EXPECT_EQ(Model().EepromWords, before);
}

// With the fourth argument 0, words 0 to 2 keep the board's address and the image starts to count
// at word 3. With 1, the image replaces the address too.
TEST_F(KorrEepromTest, ImageWriteKeepsTheMacWithoutTheFlag) {
    ASSERT_EQ(OpenKeys("mac=0x001122334455", KOP_INIT_EEPROM), KOP_SUCCESS);
    std::vector<uint16_t> image(64, 0x0101);
    EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), 64, 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().EepromWords[0], 0x1100);
    EXPECT_EQ(Model().EepromWords[2], 0x5544);
    EXPECT_EQ(Model().EepromWords[3], 0x0101);
    // The image's own last word is not a valid checksum, so the write has to work out a new one.
    // The MAC words add up to 0x9966 and the 60 image words after them to 0x3C3C, together 0xD5A2,
    // so word 63 must become 0xE518 for the sum to wrap to 0xBABA.
    EXPECT_EQ(Sum(), 0xBABA);
    EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), 64, 1, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().EepromWords[0], 0x0101);
    EXPECT_EQ(_KopKorrWriteEepromImage(Handle, nullptr, 64, 1, nullptr), KOP_EEPROM_IMAGE_BAD);
}

// The old image tells the writer which words can be left alone. Counting WrittenWords shows the
// writes themselves, which the final contents could not.
TEST_F(KorrEepromTest, ImageWriteSkipsWordsEqualToTheOldImage) {
    ASSERT_EQ(OpenKeys("", KOP_INIT_EEPROM), KOP_SUCCESS);
    std::vector<uint16_t> old = Model().EepromWords;
    std::vector<uint16_t> image = old;
    image[7] = 0x7777;
    const size_t writes = Model().Eeprom->WrittenWords.size();
    EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), 64, 1, old.data()), KOP_SUCCESS);
    // Word 7 and the checksum.
    EXPECT_EQ(Model().Eeprom->WrittenWords.size() - writes, 2u);
}

TEST_F(KorrEepromTest, AsfSupportByGeneration) {
    ASSERT_EQ(OpenKeys("", KOP_INIT_EEPROM), KOP_SUCCESS);
    EXPECT_EQ(KopGetAsfEepromSupport(Handle), 0u);
    std::vector<uint16_t> image(64, 0);
    EXPECT_EQ(_KopKorrEvaluateManageabilityCrcs(Handle, image.data(), 64, 0), KOP_SUCCESS);
    char version[32];
    EXPECT_EQ(KopGetEepromVersion(Handle, version), KOP_NOT_IMPLEMENTED);
    // The first adapter has to be closed before the second board is opened. The standalone board
    // reports no ASF support, the integrated one does.
    Close();
    KorrBoard board;
    board.Device = kKorrIntegrated;
    ASSERT_EQ(Open(board, KOP_INIT_EEPROM), KOP_SUCCESS);
    EXPECT_EQ(KopGetAsfEepromSupport(Handle), 1u);
}

}  // namespace korreeprom_test

namespace korreeprom_test {

// The EEPROM words written in one run are there in the next run on the same root.
TEST(KorrEepromStoreTest, WordsPersistAcrossRuns) {
    const std::filesystem::path dir = MakeTempDirectory();
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_directories(dir / "work");
    KorrBoard board;
    const std::string machine = "machine pyx_driver=loaded dma_below_4g=1\n" + KorrModuleTest::Line(board);
    // One complete life of the program: host, operating system layer, adapter, body, and
    // everything taken down again. The lambda returns nothing, which the ASSERT macros inside it
    // require.
    auto run = [&](const std::function<void(KOP_ADAPTER_HANDLE, emu::EmuKorrModel&)>& body) {
        emu::EmuHostOptions options;
        // Both runs share this directory, and it is the only thing that can carry the words from
        // one host to the next.
        options.Root = dir / "root";
        options.WorkingDirectory = dir / "work";
        options.MachineText = machine;
        auto host = std::make_unique<emu::EmuHost>(options);
        host->Uid = 0;
        KopSetHost(host.get());
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 5, 0, 0);
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &handle, KOP_INIT_EEPROM), KOP_SUCCESS);
        auto& model = static_cast<emu::EmuKorrModel&>(*host->Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model);
        body(handle, model);
        // The adapter goes before the operating system layer, and the global host pointer is
        // cleared last, while the host it points to still exists; the host is destroyed when the
        // lambda returns.
        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
        KopExitOs();
        _KopResetDebugState();
        KopSetHost(nullptr);
    };
    run([](KOP_ADAPTER_HANDLE handle, emu::EmuKorrModel&) {
        EXPECT_EQ(KopWriteEeprom16(handle, 33, 0x3333), KOP_SUCCESS);
    });
    run([](KOP_ADAPTER_HANDLE handle, emu::EmuKorrModel& model) {
        // Looks at the new model before the driver reads anything, so the value can only have come
        // from the stored words.
        EXPECT_EQ(model.EepromWords[33], 0x3333);
        uint16_t word = 0;
        EXPECT_EQ(KopReadEeprom16(handle, 33, &word), KOP_SUCCESS);
        EXPECT_EQ(word, 0x3333);
    });
    // The overload with an error code does not throw, so a failed removal does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace korreeprom_test
