// The emulated 10G adapter's serial flash alone: FLA's pins, request and grant, its erases and busy
// bit, the flash window under EEC's write field, the size fields the flash-exposure register
// announces, and Tovik's shadow RAM as the active bank of the flash across commits, restarts and runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/dravo/dravoflash.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonvm.h"
#include "devices/dravo/dravostate.h"
#include "emuhost.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravoflash_test {

using namespace emu;
using namespace emu::dravoflash;

namespace {

constexpr uint64_t kBar0 = 0xD0000000;
constexpr uint32_t kBarBytes = 0x200000;
constexpr uint32_t kFla = 0x1001C, kEec = 0x10010;
constexpr uint32_t kTovikWindow = 0x20000;  // the flash window's first byte in BAR 0
constexpr uint16_t kTovik = 0x3040, kNerit = 0x3020, kSarvo = 0x3062;

class DravoFlashModelTest : public ::testing::Test {
protected:
    void Start(const std::string& keys, uint16_t device = kTovik) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x%04X bar0=mem32:0x%llX:0x%X "
                      "bar2=mem32:0xD8000000:0x4000 caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo %s\n",
                      device, static_cast<unsigned long long>(kBar0), kBarBytes, keys.c_str());
        Host = std::make_unique<TestHost>(line);
        ASSERT_EQ(H().MachineError(), "");
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, kBarBytes, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model() {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 6, 0, 0)->Model);
    }
    uint32_t Fla() { return Model().ReadDword(kFla); }
    void SetFla(uint32_t value) { Model().WriteDword(kFla, value); }
    // One byte over FLA's pins, most significant bit first, sampled while the clock is high.
    uint8_t Transfer(uint8_t out) {
        uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t data = ((out >> bit) & 1) != 0 ? kDataIn : 0;
            SetFla(kRequest | data);
            SetFla(kRequest | data | kClock);
            in = static_cast<uint8_t>(in << 1 | ((Fla() & kDataOut) != 0 ? 1 : 0));
            SetFla(kRequest | data);
        }
        return in;
    }
    uint8_t WindowByte(uint32_t at) { return H().Read8(Bar + kTovikWindow + at); }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

}  // namespace

TEST_F(DravoFlashModelTest, Pins_ReachTheChipOnceTheGrantShows) {
    Start("flash_id=0x1F45 flash_size=0x100000 fla_grant_reads=2");
    SetFla(kRequest | kChipSelect);
    EXPECT_EQ(Fla() & kGrant, 0u);
    EXPECT_EQ(Fla() & kGrant, 0u);
    EXPECT_NE(Fla() & kGrant, 0u);
    Transfer(0x9F);
    EXPECT_EQ(Transfer(0), 0x1F);
    EXPECT_EQ(Transfer(0), 0x45);
    EXPECT_EQ(Transfer(0), 0x14);  // log2 of 1 MiB
    SetFla(kRequest | kChipSelect);
    EXPECT_EQ(Model().FlashAccess.Requests, 1u);
}

TEST_F(DravoFlashModelTest, Pins_NeverGranted_ReachNothing) {
    Start("fla_grant=never");
    SetFla(kRequest | kChipSelect);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Fla() & kGrant, 0u);
    Transfer(0x9F);
    EXPECT_TRUE(Model().Adapter().Chip->Commands.empty());
}

TEST_F(DravoFlashModelTest, Window_ProgramsOnlyWithWritesEnabled_AndEraseRunsBusy) {
    Start("");
    const struct {
        uint32_t Eec;
        uint8_t Expected;
    } cases[] = {{0x10, 0xFF}, {0x00, 0xFF}, {0x30, 0xFF}, {0x20, 0x5A}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Eec);
        Model().WriteDword(kEec, c.Eec);
        H().Write8(Bar + kTovikWindow + 0x1010, 0x5A);
        EXPECT_EQ(WindowByte(0x1010), c.Expected);
    }
    EXPECT_EQ(Model().FlashAccess.WindowWritesDisabled, 3u);
    // Sector 1 erases with the other FLA bits kept; busy until the chip's sector erase time passes.
    SetFla(1u << kSectorShift | kSectorErase);
    EXPECT_NE(Fla() & kBusy, 0u);
    EXPECT_EQ(Fla() & (kSectorErase | kDeviceErase), 0u);
    EXPECT_EQ(WindowByte(0x1010), 0xFF);
    H().AdvanceMicroseconds(Model().Adapter().Chip->Config().SectorEraseMicroseconds);
    EXPECT_EQ(Fla() & kBusy, 0u);
    EXPECT_EQ(Model().FlashAccess.SectorErases, 1u);
    EXPECT_TRUE(Model().Adapter().Dirty);
    // Past the chip's end the window reads all ones.
    EXPECT_EQ(H().Read8(Bar + kTovikWindow + Model().Adapter().Flash.size()), 0xFF);
}

TEST_F(DravoFlashModelTest, BusyKnob_KeepsTheBitSet) {
    Start("fla_busy=stuck");
    for (int i = 0; i < 3; ++i) EXPECT_NE(Fla() & kBusy, 0u);
}

// The size fields follow the line, apart from the chip's size; bit 6 of FLA shows the firmware's
// ownership on the Sarvo family.
TEST_F(DravoFlashModelTest, ExposureFieldsAndFirmwareBit_FollowTheLine) {
    const struct {
        const char* Keys;
        uint16_t Device;
        uint32_t Register, Value, FlaBit;
    } cases[] = {
        {"flash_size=0x80000", kNerit, 0x110F4, 0x2300, 0},
        {"flash_size=0x80000 flash_bar_size=0x80000 flash_bar_whole=0", kNerit, 0x110F4, 0x0300, 0},
        {"flash_size=0x100000 flash_bar_size=0x40000", kSarvo, 0x11048, 0x8C, kFirmwareOwned},
        {"fla_firmware=0", kSarvo, 0x11048, 0x14C, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys, c.Device);
        EXPECT_EQ(Model().ReadDword(c.Register), c.Value);
        EXPECT_EQ(Model().ReadDword(Model().Variant().FlashAccess) & kFirmwareOwned, c.FlaBit);
    }
}

// Runs of one machine on one root, one after the other: what a run keeps of the flash is what the
// next one finds.
class DravoBankTest : public ::testing::Test {
protected:
    static constexpr uint32_t kEewr = 0x10018, kBank = 0x1000;
    void SetUp() override {
        Dir = MakeTempDirectory();
        std::filesystem::create_directories(Dir / "root");
        std::filesystem::create_directories(Dir / "work");
    }
    void TearDown() override {
        Run.reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    // Ends the run under way, if any, and starts the next one.
    void NextRun() {
        Run.reset();
        EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText = "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x3040 "
                              "bar0=mem32:0xD0000000:0x200000 caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo\n";
        Run = std::make_unique<EmuHost>(options);
        ASSERT_EQ(Run->MachineError(), "");
    }
    EmuDravoModel& Model() {
        return static_cast<EmuDravoModel&>(*Run->Component<EmuPciBus>().Find(0, 6, 0, 0)->Model);
    }
    EmuDravoAdapter& Adapter() { return Model().Adapter(); }
    uint16_t BankWord(uint32_t bank, uint32_t word) {
        const uint32_t at = bank * kBank + 2 * word;
        return static_cast<uint16_t>(Adapter().Flash[at] | Adapter().Flash[at + 1] << 8);
    }
    bool SecondBankActive() { return (Model().ReadDword(kEec) & dravonvm::kEecSecondBank) != 0; }
    void WriteWord(uint32_t word, uint16_t value) { Model().WriteDword(kEewr, word << 2 | 1 | uint32_t{value} << 16); }
    void CommitShadowRam() { Model().WriteDword(kEec, Model().ReadDword(kEec) | dravonvm::kEecFlashUpdate); }
    void ProgramWindow(uint32_t at, uint16_t word) {
        Model().WriteDword(kEec, kEecWritesEnabled);
        Model().WriteRegister(0, kTovikWindow + at, 1, word & 0xFF);
        Model().WriteRegister(0, kTovikWindow + at + 1, 1, word >> 8);
    }

    std::filesystem::path Dir;
    std::unique_ptr<EmuHost> Run;
};

// Words written reach the flash only with the commit, into the other bank, which becomes the active
// one; the store is written once for the commit, and the next run loads that bank. A word left
// uncommitted is lost with the run.
TEST_F(DravoBankTest, Commit_LandsInTheOtherBank_TheNextRunLoadsIt) {
    NextRun();
    EXPECT_FALSE(SecondBankActive());
    EXPECT_EQ(BankWord(0, 9), Adapter().Word(9));  // a fresh adapter's image sits in bank 0
    EXPECT_EQ(Adapter().Flash[kBank], 0xFF);
    WriteWord(0x200, 0x4242);
    WriteWord(0x201, 0x1111);
    EXPECT_EQ(Adapter().Word(0x200), 0x4242);
    EXPECT_EQ(BankWord(0, 0x200), 0xFFFF);
    EXPECT_EQ(Adapter().Store->Writes, 0u);

    CommitShadowRam();
    EXPECT_EQ(Model().Nvm.Commits[1], 1u);
    EXPECT_EQ(BankWord(1, 0x200), 0x4242);
    EXPECT_EQ(BankWord(1, 0x201), 0x1111);
    EXPECT_EQ(BankWord(1, 9), Adapter().Word(9));
    EXPECT_EQ(Adapter().Flash[0] & 0xC0, 0x00);  // the old bank no longer valid
    EXPECT_EQ(Adapter().Flash[kBank] & 0xC0, 0x40);
    EXPECT_TRUE(SecondBankActive());
    EXPECT_EQ(Adapter().Store->Writes, 1u);
    WriteWord(0x202, 0x2222);

    NextRun();
    EXPECT_TRUE(SecondBankActive());
    EXPECT_EQ(Adapter().Word(0x200), 0x4242);
    EXPECT_EQ(Adapter().Word(0x202), 0xFFFF);
    // The next commit goes back to the first bank.
    WriteWord(0x203, 0x3333);
    CommitShadowRam();
    EXPECT_FALSE(SecondBankActive());
    EXPECT_EQ(BankWord(0, 0x200), 0x4242);
    EXPECT_EQ(BankWord(0, 0x203), 0x3333);
    EXPECT_EQ(Model().Nvm.Commits[0], 1u);
}

// A bank programmed through the window is what the shadow RAM holds after the next restart, and the
// flash so written is kept once, at the restart or at the end of the run, not per byte.
TEST_F(DravoBankTest, WindowProgrammedBank_LoadedAtTheRestart_KeptOnce) {
    NextRun();
    ProgramWindow(kBank, 0x0040);  // bank 1 valid
    ProgramWindow(kBank + 2 * 0x200, 0xBEEF);
    ProgramWindow(0, 0x0000);  // bank 0 no longer valid
    EXPECT_EQ(Adapter().Word(0x200), 0xFFFF);
    EXPECT_FALSE(SecondBankActive());
    EXPECT_EQ(Adapter().Store->Writes, 0u);
    Model().PowerReset();
    EXPECT_TRUE(SecondBankActive());
    EXPECT_EQ(Adapter().Word(0x200), 0xBEEF);
    EXPECT_EQ(Adapter().Store->Writes, 1u);

    ProgramWindow(kBank + 2 * 0x201, 0xCAFE);
    EXPECT_EQ(Adapter().Store->Writes, 1u);
    NextRun();
    EXPECT_TRUE(SecondBankActive());
    EXPECT_EQ(Adapter().Word(0x200), 0xBEEF);
    EXPECT_EQ(Adapter().Word(0x201), 0xCAFE);
}

// Neither bank valid: the shadow RAM comes from the first.
TEST_F(DravoBankTest, NoValidBank_FirstBankLoaded) {
    NextRun();
    ProgramWindow(0, 0x0000);
    ProgramWindow(2 * 0x200, 0x1234);
    Model().PowerReset();
    EXPECT_FALSE(SecondBankActive());
    EXPECT_EQ(Adapter().Word(0x200), 0x1234);
    EXPECT_EQ(Adapter().Word(0), 0x0000);
}

}  // namespace emudravoflash_test
