// What the first 10G family's EEPROM and flash keep between runs on one emulated root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "devices/emustore.h"
#include "support/veskmodule.h"

namespace veskstore_test {

class VeskStoreTest : public VeskModuleTest {
protected:
    // A host on the test's root (its adapter reads the store as the host is built).
    std::unique_ptr<emu::EmuHost> NewHost(const std::string& keys = "") {
        emu::EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText = "machine pyx_driver=loaded\n" + Line(keys);
        return std::make_unique<emu::EmuHost>(options);
    }
    // One run of the library on the test's root (on the host given, or a new one): the host, the OS
    // layer and the adapter open.
    uint32_t StartRun(const std::string& keys = "", std::unique_ptr<emu::EmuHost> host = nullptr) {
        Run = host ? std::move(host) : NewHost(keys);
        Run->Uid = 0;
        KopSetHost(Run.get());
        const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
        if (os != KOP_SUCCESS) return os;
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 5, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, KOP_INIT_FLASH);
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    // The end of the run: the adapter released and the host gone (the adapter saves then).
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
    emu::EmuVeskModel& RunModel() {
        return static_cast<emu::EmuVeskModel&>(*Run->Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model);
    }
    emu::EmuAdapterStore& Store() { return *RunModel().Kept->Store; }
    static std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    uint8_t Flash8(uint32_t at) {
        uint8_t value = 0;
        EXPECT_EQ(KopReadFlash8(Handle, at, &value), KOP_SUCCESS);
        return value;
    }

    std::filesystem::path Dir = MakeTempDirectory();
    std::unique_ptr<emu::EmuHost> Run;
};

TEST_F(VeskStoreTest, AWordAndAProgrammedSectorSurviveTheNextRun) {
    // Each run changes one of the two, so each is seen to be kept on its own.
    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(Store().Path()));  // built from the line, nothing kept yet
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> copy = image;
    ASSERT_EQ(KopWriteFlashImage(Handle, copy.data(), static_cast<uint32_t>(copy.size()), nullptr), KOP_SUCCESS);
    const std::filesystem::path path = Store().Path();
    EndRun();
    ASSERT_TRUE(std::filesystem::exists(path));

    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    for (uint32_t at : {0u, 1u, 299u}) EXPECT_EQ(Flash8(at), image[at]) << at;
    EXPECT_EQ(Flash8(300), 0xFF);
    ASSERT_EQ(KopWriteEeprom16(Handle, 40, 0xBEEF), KOP_SUCCESS);
    EndRun();
    const std::vector<uint8_t> kept = FileBytes(path);

    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    uint16_t word = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 40, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(Flash8(299), image[299]);
    EndRun();
    EXPECT_EQ(FileBytes(path), kept);  // a run that only reads leaves the file as it was
}

TEST_F(VeskStoreTest, ADamagedOrForeignStoreFileLeavesTheLinesImage) {
    ASSERT_EQ(StartRun("mac=0x001122334455"), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(Handle, 0, 0x7777), KOP_SUCCESS);
    const std::filesystem::path path = Store().Path();
    EndRun();
    const std::vector<uint8_t> good = FileBytes(path);
    ASSERT_GT(good.size(), 100u);
    // A well-formed file whose sections do not fit the adapter.
    auto encoded = [](size_t eeprom_bytes, size_t flash_bytes) {
        emu::EmuStoreRecord record;
        record.Sections["eeprom"] = std::vector<uint8_t>(eeprom_bytes, 0x11);
        if (flash_bytes != 0) record.Sections["flash"] = std::vector<uint8_t>(flash_bytes, 0x22);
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
        {"a short EEPROM", encoded(126, 0x80000)},
        {"a short flash", encoded(128, 0x10000)},
        {"no flash", encoded(128, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        ASSERT_EQ(StartRun("mac=0x001122334455"), KOP_SUCCESS);
        EXPECT_FALSE(Store().LastError.empty());
        uint16_t word = 0;
        EXPECT_EQ(KopReadEeprom16(Handle, 0, &word), KOP_SUCCESS);
        EXPECT_EQ(word, 0x1100);
        EXPECT_EQ(Flash8(0x100), 0xFF);
        EndRun();
    }
}

// A run that started before another run wrote an EEPROM word writes its own word after that run
// ended: its write goes under the store's lock, on what the other run kept, so neither word is lost.
TEST_F(VeskStoreTest, EepromWritesOfRunsThatOverlap_NeitherIsLost) {
    std::unique_ptr<emu::EmuHost> later = NewHost();
    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(Handle, 40, 0xBEEF), KOP_SUCCESS);
    EndRun();
    ASSERT_EQ(StartRun("", std::move(later)), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(Handle, 41, 0xCAFE), KOP_SUCCESS);
    EndRun();
    ASSERT_EQ(StartRun(), KOP_SUCCESS);
    uint16_t word = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, 40, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(KopReadEeprom16(Handle, 41, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0xCAFE);
}

}  // namespace veskstore_test
