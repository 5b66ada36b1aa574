// The emulated switch chip's SPI engine and the flash behind it: the control word's fields, busy and
// a stuck engine, ownership held by another agent, the DataFlash mode of the SPI chip model, and the
// flash kept in the store between runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/sorn/sornmodel.h"
#include "devices/sorn/sornspi.h"
#include "emupci.h"
#include "support/sornmodule.h"
#include "support/testhost.h"

namespace emusornspi_test {

using emu::EmuSornModel;
using emu::EmuSornSpi;
using emu::EmuSpiFlash;
using emu::EmuSpiFlashConfig;

constexpr uint32_t kOwner = 0x800, kTransmit = 0xC26, kReceive = 0xC27, kHeader = 0xC28, kControl = 0xC29;
constexpr uint32_t kEnable = 0x400, kBusy = 1u << 21;

class EmuSornSpiTest : public SornModuleTest {
protected:
    void Build(const std::string& keys = "") {
        Host = std::make_unique<TestHost>(PfLine(keys));
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    uint32_t Get(uint32_t word) { return Model().ReadRegister(2, word * 4, 4); }
    void Set(uint32_t word, uint32_t value) { Model().WriteRegister(2, word * 4, 4, value); }
    EmuSornSpi& Spi() { return *Model().Chip().Spi; }
    // One command: header, transmit data, control; answers the receive register.
    uint32_t Command(uint32_t header, uint32_t control, uint32_t transmit = 0) {
        Set(kHeader, header);
        Set(kTransmit, transmit);
        Set(kControl, kEnable | control);
        return Get(kReceive);
    }
};

// Header and data lengths come from bits 15-16 and 17-18; the JEDEC word is four bytes; busy reads
// set once after a command; a disabled engine runs nothing.
TEST_F(EmuSornSpiTest, ControlFields_JedecReadBusyAndEnable) {
    Build();
    EXPECT_EQ(Command(0x9F000000, 0xE800), 0xEF4014FFu);  // one header byte, four data bytes, end
    EXPECT_NE(Get(kControl) & kBusy, 0u);
    EXPECT_EQ(Get(kControl) & kBusy, 0u);
    EXPECT_EQ(Spi().HeaderBytes, 1u);
    EXPECT_EQ(Command(0x9F000000, 0x8800 | 0x22000), 0xEFu);  // one data byte, frame left open
    Set(kControl, kEnable | 0x22000);
    EXPECT_EQ(Get(kReceive), 0x40u);
    Set(kControl, kEnable | 0x4000);  // end of frame
    Set(kHeader, 0x9F000000);
    Set(kControl, 0xE800);  // not enabled
    EXPECT_EQ(Spi().Commands, 4u);  // the end of frame is a command too
    EXPECT_EQ(Spi().Flash->Commands, (std::vector<uint8_t>{0x9F, 0x9F}));
}

// A single 4-byte read (opcode and 24-bit address, data length 0) and a 2-byte program.
TEST_F(EmuSornSpiTest, ReadAndProgramThroughTheEngine) {
    Build("nvm=blank");
    Spi().Flash->Memory.WriteRange(0x1234, std::vector<uint8_t>{1, 2, 3, 4});
    EXPECT_EQ(Command(0x03001234, 0x6800), 0x01020304u);
    Command(0x06000000, 0xC800);
    Command(0x02000100, 0x46800, 0xAABB);
    EXPECT_EQ(Spi().Flash->Memory.ReadRange(0x100, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_TRUE(Spi().Dirty);
}

// spi_stuck: the write the knob takes runs nothing and reads busy until the next control write.
TEST_F(EmuSornSpiTest, StuckEngine) {
    Build("spi_stuck=busy:1");
    Command(0x9F000000, 0xE800);
    for (int i = 0; i < 5; ++i) EXPECT_NE(Get(kControl) & kBusy, 0u);
    EXPECT_EQ(Spi().Commands, 0u);
    Command(0x9F000000, 0xE800);
    EXPECT_EQ(Spi().Commands, 1u);
}

// Another agent holds ownership for the given virtual time: bit 0 reads set, a take is ignored.
TEST_F(EmuSornSpiTest, OwnershipHeldByAnotherAgent) {
    Build("flash_owner_ms=1000");
    EXPECT_EQ(Get(kOwner), 1u);
    Set(kOwner, 1);
    EXPECT_FALSE(Spi().Owned);
    Host->host().AdvanceMicroseconds(1'000'000);
    EXPECT_EQ(Get(kOwner), 0u);
    Set(kOwner, 1);
    EXPECT_TRUE(Spi().Owned);
    EXPECT_EQ(Get(kOwner), 1u);
    Set(kOwner, 0);
    EXPECT_FALSE(Spi().Owned);
}

// The DataFlash mode of the chip model, byte by byte.
class EmuDataFlashTest : public ::testing::Test {
protected:
    void Make(bool binary, bool protect = false) {
        Host = std::make_unique<TestHost>();
        EmuSpiFlashConfig c;
        c.Id = 0x1F27;
        c.Size = 0x10000;  // 128 pages
        c.DataFlash = true;
        c.BinaryPages = binary;
        c.SmallEraseOpcode = 0x50;
        c.ProgramOpcode = 0x82;
        c.Protected = protect;
        Chip = std::make_unique<EmuSpiFlash>(Host->host(), c);
    }
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& out, size_t read = 0) {
        Chip->Select(true);
        for (uint8_t b : out) Chip->Exchange(b);
        std::vector<uint8_t> in;
        for (size_t i = 0; i < read; ++i) in.push_back(Chip->Exchange(0));
        Chip->Select(false);
        return in;
    }
    uint8_t Status() { return Frame({0xD7}, 1)[0]; }
    std::unique_ptr<TestHost> Host;
    std::unique_ptr<EmuSpiFlash> Chip;
};

TEST_F(EmuDataFlashTest, StatusPagesAndPageSizeCommand) {
    Make(false, true);
    EXPECT_EQ(Chip->Memory.size(), 128u * 528);
    EXPECT_EQ(Status(), 0x82);  // ready, protected, 528-byte pages
    Frame({0x3D, 0x2A, 0x80, 0xA6});
    EXPECT_EQ(Chip->PageSizeCommands, 1u);
    EXPECT_EQ(Status() & 1, 0);  // only from the next power-up
    Frame({0x82, 0, 0, 0, 0x11});
    EXPECT_EQ(Chip->IgnoredCommands, 1u);  // sector protection
    Make(true);
    EXPECT_EQ(Status(), 0x81);
    EXPECT_EQ(Frame({0x9F}, 2), (std::vector<uint8_t>{0x1F, 0x27}));
}

// With 528-byte pages an address is page x 1024 + offset; a continuous read walks on into the next
// page; a program goes through the page buffer and replaces the page; a block erase clears eight pages.
TEST_F(EmuDataFlashTest, AddressingProgramAndBlockErase) {
    Make(false);
    Chip->Memory.WriteRange(528 + 526, std::vector<uint8_t>{1, 2, 3, 4});  // page 1's last bytes, page 2's first
    EXPECT_EQ(Frame({0x03, 0x00, 0x06, 0x0E}, 4), (std::vector<uint8_t>{1, 2, 3, 4}));  // 1 x 1024 + 526
    Frame({0x82, 0x00, 0x0C, 0x05, 0xAA, 0xBB});  // page 3, byte 5
    EXPECT_EQ(Chip->Memory.ReadRange(3 * 528 + 5, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_TRUE(Chip->Busy());
    EXPECT_EQ(Status() & 0x80, 0);
    Host->host().AdvanceMicroseconds(Chip->Config().ProgramMicroseconds);
    EXPECT_EQ(Status() & 0x80, 0x80);
    Chip->Memory.Fill(0, 9 * 528, 0x00);
    Frame({0x50, 0x00, 0x0C, 0x00});  // block of page 3: pages 0-7
    EXPECT_EQ(Chip->Memory.ReadRange(0, 8 * 528), std::vector<uint8_t>(8 * 528, 0xFF));
    EXPECT_EQ(Chip->Memory[8 * 528], 0x00);
}

// A failing program: lost ends as usual without a byte changed, stuck stays busy.
TEST_F(EmuDataFlashTest, ProgramFaults) {
    Make(true);
    Chip->ProgramFault = emu::EmuFaultOnce(1, 1);  // lost
    Frame({0x82, 0, 0, 0, 0x11});
    EXPECT_EQ(Chip->Memory[0], 0xFF);
    EXPECT_EQ(Chip->FailedWrites, 1u);
    Host->host().AdvanceMicroseconds(Chip->Config().ProgramMicroseconds);
    Chip->ProgramFault = emu::EmuFaultOnce(1, 0);  // stuck
    Frame({0x82, 0, 0, 0, 0x11});
    Host->host().AdvanceMicroseconds(10'000'000);
    EXPECT_TRUE(Chip->Busy());
    EXPECT_EQ(Chip->Memory[0], 0xFF);
}

// Runs of one machine on one root: the flash a run programs is what the next one finds; a damaged
// store is reported and not used.
class EmuSornStoreTest : public ::testing::Test {
protected:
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
    void NextRun() {
        Run.reset();
        emu::EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText =
            "machine name=bench\nfunction 0:3:0.0 vendor=0x7A4E device=0x3600 model=sorn "
            "bar0=mem32:0xF0000000:0x400000 bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 "
            "caps=pm,pcie@0x70,msix@0xB0 nvm=blank\n";
        Run = std::make_unique<emu::EmuHost>(options);
        ASSERT_EQ(Run->MachineError(), "");
    }
    EmuSornModel& Model() {
        return static_cast<EmuSornModel&>(*Run->Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    }
    EmuSornSpi& Spi() { return *Model().Chip().Spi; }
    void Set(uint32_t word, uint32_t value) { Model().WriteRegister(2, word * 4, 4, value); }
    void Program(uint32_t address, uint8_t value) {
        Set(kOwner, 1);
        Set(kHeader, 0x06000000);
        Set(kControl, kEnable | 0xC800);
        Set(kHeader, 0x02000000 | address);
        Set(kTransmit, value);
        Set(kControl, kEnable | 0x26800);
        Set(kOwner, 0);
    }
    std::filesystem::path Dir;
    std::unique_ptr<emu::EmuHost> Run;
};

TEST_F(EmuSornStoreTest, FlashKeptBetweenRuns_DamagedStoreNotUsed) {
    NextRun();
    Program(0x10, 0x42);
    EXPECT_EQ(Spi().Store->Writes, 1u);  // kept when ownership was given back
    EXPECT_FALSE(Spi().Dirty);
    NextRun();
    EXPECT_EQ(Spi().Flash->Memory[0x10], 0x42);
    const std::filesystem::path path = Spi().Store->Path();
    Run.reset();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "TARNSTORE2\ngarbage";
    testing::internal::CaptureStderr();
    NextRun();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(path.string()), std::string::npos);
    EXPECT_EQ(Spi().Flash->Memory[0x10], 0xFF);
}

}  // namespace emusornspi_test
