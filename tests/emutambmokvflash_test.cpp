// The emulated chipset-LAN platform flash (emu/devices/tamb/tambmokvflash.h): where the flash
// controller answers by MAC type, its hardware-sequenced cycles on the NVM region, its
// software-sequenced frames to the SPI chip, the descriptor and the banks it starts with, the keys it
// refuses and its fault knobs. Registers are reached as software reaches them; time is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambmokvflash_test {

using namespace emu;

namespace {

constexpr uint16_t kHsStatus = 0x04, kHsControl = 0x06, kAddress = 0x08, kData = 0x10, kSs = 0x90;

std::string MokvMachine(const std::string& device, const std::string& keys) {
    return "function 0:7:0.0 vendor=0x7A4E device=" + device +
           " bar0=mem32:0xC0000000:0x20000 bar1=mem32:0xC1000000:0x10000 model=tamb " + keys + "\n";
}

class EmuTambMokvFlashTest : public ::testing::Test {
protected:
    // Types 19-24 (0x0A16) behind the flash BAR, types 25-30 (0x0A19) at BAR 0 + 0xE000.
    void Start(const std::string& device, const std::string& keys = "") {
        Host = std::make_unique<TestHost>(MokvMachine(device, keys));
        ASSERT_EQ(H().MachineError(), "");
        Bar = device == "0x0A19" ? 0 : 1;
        Base = device == "0x0A19" ? kTambMokvFlashBase25 : 0;
    }
    EmuHost& H() { return Host->host(); }
    EmuTambModel& Model() { return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model); }
    EmuTambMokvFlashState& Flash() { return *Model().MokvFlash; }
    uint32_t Read(uint32_t offset, int width) { return Model().ReadRegister(Bar, Base + offset, width); }
    void Write(uint32_t offset, int width, uint32_t value) { Model().WriteRegister(Bar, Base + offset, width, value); }
    // A hardware-sequenced cycle: type (0 read, 2 write, 3 erase), byte count, address.
    uint16_t Cycle(uint32_t type, uint32_t bytes, uint32_t address) {
        Write(kHsStatus, 2, 0x7);
        Write(kAddress, 4, address);
        Write(kHsControl, 2, ((bytes - 1) << 8) | (type << 1) | 1);
        return static_cast<uint16_t>(Read(kHsStatus, 2));
    }
    // A software-sequenced frame from menu entry 0: opcode, its type bits, control bits.
    void SoftwareFrame(uint8_t opcode, uint16_t type, uint32_t control) {
        Write(0x98, 4, opcode);
        Write(0x96, 2, type);
        Write(kSs, 4, control);
    }
    std::unique_ptr<TestHost> Host;
    int Bar = 1;
    uint32_t Base = 0;
};

}  // namespace

TEST_F(EmuTambMokvFlashTest, Controller_WhereTheMacTypeHasIt) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A16"));
    EXPECT_EQ(Read(0x00, 4), 0x00020001u);
    EXPECT_EQ(Read(kHsStatus, 2), 0x4008u);  // descriptor valid, 4 KB erase blocks
    EXPECT_NE(Model().ReadRegister(0, kTambMokvFlashBase25, 4), 0x00020001u);

    ASSERT_NO_FATAL_FAILURE(Start("0x0A19", "mokv_bank_kwords=4 mokv_erase_block=256 mokv_descriptor=0"));
    EXPECT_EQ(Read(0x00, 4), 0x00040001u);
    EXPECT_EQ(Read(kHsStatus, 2), 0x0000u);
    EXPECT_EQ(Model().ReadDword(kTambMokvStrap) & 0x3E, 3u << 1);

    ASSERT_NO_FATAL_FAILURE(Start("0x0A04"));  // not a chipset-LAN part
    EXPECT_EQ(Model().MokvFlash, nullptr);
}

TEST_F(EmuTambMokvFlashTest, StartsWithDescriptorAndOneValidBank) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A16", "mokv_bank=1 mokv_flash_size=0x200000"));
    const std::vector<uint8_t> head = Flash().Chip->Memory.ReadRange(0, 6);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x5A, 0xA5, 0xF0, 0x0F, 0x03, 0x00}));
    EXPECT_EQ(Flash().Chip->Memory.Read(0x30), 2);  // 0x80000 << 2
    EXPECT_EQ(Flash().Word(1, 0x13) >> 14, 2);
    EXPECT_EQ(Flash().Word(0, 0x13), 0xFFFF);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 0x40; ++i) sum = static_cast<uint16_t>(sum + Flash().Word(1, i));
    EXPECT_EQ(sum, 0xBABA);
}

TEST_F(EmuTambMokvFlashTest, HardwareCycles_ReadProgramErase) {
    struct Case {
        const char* Device;
        uint32_t RegionAddress;  // what software gives for the region's first byte
    };
    for (const Case& c : {Case{"0x0A16", 0x1000}, Case{"0x0A19", 0}}) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device));
        EXPECT_EQ(Cycle(0, 2, c.RegionAddress) & 0x3, 0x1);
        EXPECT_EQ(Read(kData, 4) & 0xFFFF, 0x4E7Au);
        Write(kData, 4, 0x12345600);
        EXPECT_EQ(Cycle(2, 4, c.RegionAddress + 0x100) & 0x3, 0x1);
        EXPECT_EQ(Flash().Word(0, 0x81), 0x1234);
        EXPECT_EQ(Cycle(3, 1, c.RegionAddress + 0x123) & 0x3, 0x1);
        EXPECT_EQ(Flash().HwErases, (std::vector<uint32_t>{0x1000}));
        EXPECT_EQ(Flash().Word(0, 0), 0xFFFF);
        Write(kHsStatus, 2, 0x1);
        EXPECT_EQ(Read(kHsStatus, 2) & 0x7, 0u);
    }
    // Types 25-30 start a cycle with the control in the upper half of a 32-bit write at 0x04.
    Write(kAddress, 4, 0);
    Write(kHsStatus, 4, 0x0001u | 0x0301u << 16);  // clear done; read 4 bytes, go
    EXPECT_EQ(Read(kHsStatus, 2) & 0x1, 0x1u);
    EXPECT_EQ(Flash().HwCycles, 4u);
}

TEST_F(EmuTambMokvFlashTest, HardwareCycles_FaultKnobs) {
    struct Case {
        const char* Keys;
        uint16_t Bits;
    };
    for (const Case& c : {Case{"mokv_cycle=error", 0x3}, Case{"mokv_cycle=never", 0x0}, Case{"", 0x1}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start("0x0A16", c.Keys));
        EXPECT_EQ(Cycle(2, 1, 0x1000) & 0x3, c.Bits);
    }
    EXPECT_EQ(Cycle(0, 1, 0x7FFFFF) & 0x7, 0x7) << "past the chip: access error";
}

TEST_F(EmuTambMokvFlashTest, SoftwareFrames_ReachTheChip_DoneOnceItIsIdle) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A16", "mokv_chip_id=0xEF40"));
    // 0x9F without an address, three bytes in.
    SoftwareFrame(0x9F, 0x0, 0x420200);
    EXPECT_EQ(Read(kSs, 1) & 0x5, 0x4u);
    EXPECT_EQ(Read(kData, 4) & 0xFFFFFF, 0x1140EFu);  // maker, type, capacity
    // A sector erase behind the write-enable prefix: in progress while the chip erases.
    Write(0x94, 2, 0x0006);
    Write(kSs, 1, 0x0C);
    Write(kAddress, 4, 0x3000);
    SoftwareFrame(0x20, 0x3, 0x000600);
    EXPECT_EQ(Read(kSs, 1) & 0x5, 0x1u);
    Host->host().AdvanceMicroseconds(2000);
    EXPECT_EQ(Read(kSs, 1) & 0x5, 0x4u);
    ASSERT_EQ(Flash().SsFrames.size(), 2u);
    EXPECT_EQ(Flash().SsFrames[1].Opcode, 0x20);
    EXPECT_EQ(Flash().SsFrames[1].Address, 0x3000u);
    EXPECT_EQ(Flash().Chip->SectorErases, 1u);
}

TEST_F(EmuTambMokvFlashTest, SoftwareFrames_FaultKnobs) {
    ASSERT_NO_FATAL_FAILURE(Start("0x0A16", "mokv_ss_cycle=error:1"));
    SoftwareFrame(0x05, 0x0, 0x400200);
    EXPECT_EQ(Read(kSs, 1) & 0xD, 0x8u);
    Write(kSs, 1, 0x08);
    SoftwareFrame(0x05, 0x0, 0x400200);
    EXPECT_EQ(Read(kSs, 1) & 0xD, 0x4u);

    ASSERT_NO_FATAL_FAILURE(Start("0x0A16", "mokv_ss_cycle=never"));
    SoftwareFrame(0x05, 0x0, 0x400200);
    Host->host().AdvanceMicroseconds(1'000'000);
    EXPECT_EQ(Read(kSs, 1) & 0xD, 0x1u);
    EXPECT_TRUE(Flash().SsFrames.empty());
}

TEST_F(EmuTambMokvFlashTest, Keys_OutOfRangeRefused) {
    for (const char* keys : {"mokv_bank=2", "mokv_erase_block=2k", "mokv_flash_size=0x300000", "mokv_bank_kwords=0",
                             "mokv_cycle=sometimes"}) {
        SCOPED_TRACE(keys);
        TestHost dir;
        EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = MokvMachine("0x0A16", keys);
        std::string error;
        EXPECT_EQ(EmuHost::Create(options, &error), nullptr);
    }
}

}  // namespace emutambmokvflash_test
