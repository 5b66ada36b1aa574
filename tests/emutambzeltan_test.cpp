// The emulated gigabit adapter's Zeltan interconnect (emu/devices/tamb/tambzeltan.h) behind the
// interconnect control register, and the chipset-LAN PHY's EMI and statistics registers
// (emu/devices/emuphy_gorm.h). Registers are reached as software reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/emuphy_gorm.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambzeltan.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambzeltan_test {

using namespace emu;

namespace {

// Drives a set of 16-bit registers through one control register and checks what the model stores,
// counts and takes from the machine line; the last test uses a PHY object directly, without a
// host. An access carries the register number from bit 16 up and the value in the low half. Bit 21
// marks a read, and numbers up to 0x1F stay below it.
constexpr uint32_t kInterconnect = 0x34, kInterconnectRead = 0x00200000;

std::string ZeltanMachine(const std::string& keys) {
    return "function 0:7:0.0 vendor=0x7A4E device=0x0A17 bar0=mem32:0xC0000000:0x20000 model=tamb " + keys + "\n";
}

class EmuTambZeltanTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "") {
        Host = std::make_unique<TestHost>(ZeltanMachine(keys));
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuTambModel& Model() {
        return static_cast<EmuTambModel&>(*Host->host().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model);
    }
    void Write(uint32_t reg, uint16_t value) { Model().WriteDword(kInterconnect, reg << 16 | value); }
    // The flagged write selects the register, then the control register returns its value in the
    // low 16 bits; the cast drops the rest.
    uint16_t Read(uint32_t reg) {
        Model().WriteDword(kInterconnect, reg << 16 | kInterconnectRead);
        return static_cast<uint16_t>(Model().ReadDword(kInterconnect));
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

TEST_F(EmuTambZeltanTest, RegistersKeepWhatWasWrittenAndCountK1Entries) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Read(9), 0);
    Write(9, 0x003F);
    Write(16, 0x0B00);
    EXPECT_EQ(Read(9), 0x003F);
    EXPECT_EQ(Read(16), 0x0B00);
    EXPECT_FALSE(TambZeltanK1(*Model().Phy));
    // Bit 1 turns K1 on and only its change from 0 to 1 counts, so writing 2, 3, 0, 2 makes two
    // entries.
    Write(7, 0x0002);
    Write(7, 0x0003);  // already on: not a new entry
    Write(7, 0x0000);
    Write(7, 0x0002);
    EXPECT_TRUE(TambZeltanK1(*Model().Phy));
    EXPECT_EQ(Model().Phy->K1Entries, 2u);
    EXPECT_EQ(Read(0x1F), 0);
}

TEST_F(EmuTambZeltanTest, ModeFromTheLine) {
    ASSERT_NO_FATAL_FAILURE(Start("zelt_mode=1"));
    // The mode shows from bit 2 up: 1 << 2 is 4.
    EXPECT_EQ(Read(0x1F), 0x0004);
    // Start asserts that the line is accepted, so the refused mode goes to Create directly.
    TestHost refused;
    EmuHostOptions options;
    options.Root = refused.Directory() / "root";
    options.WorkingDirectory = refused.Directory() / "work";
    options.MachineText = ZeltanMachine("zelt_mode=4");
    std::string error;
    EXPECT_EQ(EmuHost::Create(options, &error), nullptr);
}

TEST(EmuGormPhyTest, EmiWindowAndStatisticsClearOnRead) {
    EmuGormPhy phy(0x01540050);
    phy.WriteAt(2, 16, 0x8001);
    phy.WriteAt(2, 17, 0x0006);
    phy.WriteAt(2, 16, 0x9401);
    phy.WriteAt(2, 17, 0x0011);
    EXPECT_EQ(phy.Emi[0x8001], 0x0006);
    // Selecting 0x8001 again must bring back 6, not the 0x11 stored at 0x9401. The read that
    // follows uses up this address.
    phy.WriteAt(2, 16, 0x8001);
    EXPECT_EQ(phy.ReadAt(2, 17), 0x0006);
    phy.Set(0, 17, 0x1234);  // without a preceding address write, register 17 is the PHY's own
    EXPECT_EQ(phy.ReadAt(2, 17), 0x1234);

    // Register 31 takes the page number from bit 5 up, so register 18 now means the one on page
    // 778, where the first read returns 7 and clears it.
    phy.WriteAt(1, 31, 778 << 5);
    phy.Set(778, 18, 7);
    EXPECT_EQ(phy.ReadAt(1, 18), 7);
    EXPECT_EQ(phy.ReadAt(1, 18), 0);
}

}  // namespace emutambzeltan_test
