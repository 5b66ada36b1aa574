// What module 4's EEPROM and flash keep between runs on one emulated root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "devices/emustore.h"
#include "devices/pell/pellregs.h"
#include "emupci.h"
#include "support/pellmodule.h"

namespace pellstore_test {

class PellStoreTest : public PellModuleTest {
protected:
    // One run of the library on the test's root: the host, the OS layer and port 0 open.
    uint32_t StartRun(const std::string& keys = "") {
        emu::EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText = "machine pyx_driver=loaded\n" + PortLine(0, keys) + PortLine(1);
        Run = std::make_unique<emu::EmuHost>(options);
        Run->Uid = 0;
        KopSetHost(Run.get());
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, kPellOpenFlags);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    // The end of the run: the adapter released and the host gone (the controller saves then).
    void EndRun() {
        if (!Run) return;
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        KopExitOs();
        _KopResetDebugState();
        KopSetHost(nullptr);
        Run.reset();
    }
    void TearDown() override {
        EndRun();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    emu::EmuPellController& Controller() {
        auto& model = *Run->Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model;
        return static_cast<emu::EmuPellModel&>(model).Controller();
    }
    emu::EmuAdapterStore& Store() { return *Controller().Kept->Store; }
    static std::vector<uint8_t> Pattern(uint32_t length) {
        std::vector<uint8_t> image(length);
        for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
        return image;
    }
    static std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    uint32_t Flash32(uint32_t at) {
        uint32_t value = 0;
        EXPECT_EQ(KopReadFlash32(Handle, at, &value), KOP_SUCCESS);
        return value;
    }

    std::filesystem::path Dir = MakeTempDirectory();
    std::unique_ptr<emu::EmuHost> Run;
};

TEST_F(PellStoreTest, AWordAndAProgrammedSectorSurviveTheNextRun) {
    // Each run changes one of the two, so each is seen to be kept on its own.
    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(Store().Path()));  // built from the line, nothing kept yet
    const std::vector<uint8_t> image = Pattern(1024);
    std::vector<uint8_t> copy = image;
    ASSERT_EQ(KopWriteFlashImage(Handle, copy.data(), 1024, nullptr), KOP_SUCCESS);
    const std::filesystem::path path = Store().Path();
    EndRun();
    ASSERT_TRUE(std::filesystem::exists(path));
    auto dword = [&image](uint32_t at) {
        return static_cast<uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24);
    };

    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    for (uint32_t at : {0u, 4u, 1020u}) EXPECT_EQ(Flash32(at), dword(at)) << at;
    EXPECT_EQ(Flash32(1024), 0xFFFFFFFFu);  // the erased rest of the sector
    ASSERT_EQ(KopWriteEeprom16(Handle, 700, 0xBEEF), KOP_SUCCESS);
    EndRun();
    const std::vector<uint8_t> kept = FileBytes(path);

    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    uint16_t word = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 700, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(_KopPellVerifyEepromSignature(Handle, 2), KOP_SUCCESS);  // the rest of the image too
    EXPECT_EQ(Flash32(1020), dword(1020));
    EndRun();
    EXPECT_EQ(FileBytes(path), kept);  // a run that only reads leaves the file as it was
}

TEST_F(PellStoreTest, ADamagedOrForeignStoreFileLeavesTheLinesImage) {
    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(Handle, 0, 0x1234), KOP_SUCCESS);  // word 0 moves every section
    const std::filesystem::path path = Store().Path();
    EndRun();
    const std::vector<uint8_t> good = FileBytes(path);
    ASSERT_GT(good.size(), 100u);
    // A well-formed file whose sections do not fit the controller.
    auto encoded = [](size_t eeprom_bytes, bool flash) {
        emu::EmuStoreRecord record;
        record.Sections["eeprom"] = std::vector<uint8_t>(eeprom_bytes, 0x11);
        if (flash) record.Sections["flash"] = std::vector<uint8_t>(0x100000, 0x22);
        return emu::EmuAdapterStore::Encode(record);
    };
    std::vector<uint8_t> flipped = good;
    flipped[flipped.size() / 2] ^= 0x40;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"a byte changed", flipped},
        {"a short EEPROM", encoded(2046, true)},
        {"no flash", encoded(2048, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        ASSERT_EQ(StartRun(), KOP_SUCCESS);
        EXPECT_FALSE(Store().LastError.empty());
        EXPECT_EQ(Controller().Eeprom[0], 0x0085);
        EXPECT_EQ(_KopPellVerifyEepromChecksum(Handle), KOP_SUCCESS);
        EXPECT_EQ(Flash32(4), 0x4C50454Cu);  // the line's flash header
        EndRun();
    }
}

// Two runs on one root write EEPROM words through the controller's registers, the first ending
// before the second writes: each write goes under the store's lock, on what the other run kept, so
// the next run finds both words.
TEST_F(PellStoreTest, RegisterWritesOfTwoRuns_NeitherIsLost) {
    auto start = [&] {
        emu::EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText = "machine pyx_driver=loaded\n" + PortLine(0) + PortLine(1);
        return std::make_unique<emu::EmuHost>(options);
    };
    auto controller = [](emu::EmuHost& host) -> emu::EmuPellController& {
        return static_cast<emu::EmuPellModel&>(*host.Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model).Controller();
    };
    auto write_word = [](emu::EmuHost& host, uint32_t word, uint16_t value) {
        emu::EmuDeviceModel& model = *host.Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model;
        model.WriteRegister(0, emu::pellreg::kEepromData, 4, value);
        model.WriteRegister(0, emu::pellreg::kEepromCommand, 4, word | emu::pellreg::kEepromWrite);
    };
    auto first = start(), second = start();
    write_word(*first, 0x20, 0x1111);
    first.reset();
    write_word(*second, 0x21, 0x2222);
    second.reset();
    auto next = start();
    EXPECT_EQ(controller(*next).Eeprom[0x20], 0x1111);
    EXPECT_EQ(controller(*next).Eeprom[0x21], 0x2222);
}

}  // namespace pellstore_test
