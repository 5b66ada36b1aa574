// The gigabit model's virtual functions: VF functions added and removed through the PF's SR-IOV
// control word, their register windows at the VF BARs (the PF's flash window taken off the host
// while they overlap it), the window's reset and counters, and the PF's indirect VF register access.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambsriov.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambsriov_test {

using namespace emu;

namespace {

const EmuPciLocation kPf{0, 2, 0, 0};
constexpr uint64_t kFlash = 0xF0100000;  // the PF's flash BAR, later VF BAR0
constexpr uint32_t kVfSize = 0x4000;

class TambSriovModelTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "sriov=8", const std::string& device = "0x0A20") {
        Host = std::make_unique<TestHost>("function 0:2:0.0 vendor=0x7A4E device=" + device +
                                          " subvendor=0x7A4E subdevice=0x0011 revision=3 model=tamb"
                                          " bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 " +
                                          keys + "\n");
        Mem = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(Mem, 0);
    }
    EmuHost& H() { return Host->host(); }
    EmuPciBus& Bus() { return H().Component<EmuPciBus>(); }
    EmuTambModel& Pf() { return static_cast<EmuTambModel&>(*Bus().Find(kPf)->Model); }
    uint32_t Config(uint32_t offset) { return Bus().ReadConfig(kPf, offset, 4); }
    void SetConfig(uint32_t offset, uint32_t value) { Bus().WriteConfig(kPf, offset, 4, value); }
    // What the family's enable writes: VF BAR0 the flash BAR, VF BAR3 after the VFs' windows, the
    // flash BAR cleared, NumVFs, then the control word.
    void EnableVfs(uint32_t count) {
        SetConfig(0x184, static_cast<uint32_t>(kFlash));
        SetConfig(0x190, static_cast<uint32_t>(kFlash + count * kVfSize));
        SetConfig(0x14, 0);
        SetConfig(0x170, count);
        SetConfig(0x168, 0x18);
        SetConfig(0x168, 0x19);
    }
    void DisableVfs() {
        SetConfig(0x168, 0x18);
        SetConfig(0x170, 0);
        SetConfig(0x14, static_cast<uint32_t>(kFlash));
    }
    uint8_t* Map(uint64_t address, size_t size) { return static_cast<uint8_t*>(H().Mmap(Mem, size, address)); }

    std::unique_ptr<TestHost> Host;
    int Mem = -1;
};

}  // namespace

TEST_F(TambSriovModelTest, Enable_AddsVfFunctionsAtTheirRoutingIdsWithTheirWindows) {
    Start();
    EnableVfs(4);
    EXPECT_EQ(Config(0x184), kFlash);  // the VF BARs keep what was written
    EXPECT_EQ(Config(0x190), kFlash + 4 * kVfSize);
    // VF i: bits 14:8 of the PF's location = (0x80 >> 3) + 2i: bus 2, devices 16, 18, 20, 22.
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const EmuPciLocation at{0, 2, 16 + 2 * i, 0};
        EmuPciFunction* vf = Bus().Find(at);
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(vf->Read(0x00, 4), 0x0A287A4Eu);  // the zaltu VF device ID
        EXPECT_EQ(vf->Read(0x2C, 4), 0x00117A4Eu);
        EXPECT_EQ(vf->Read(0x08, 1), 3u);
        auto* model = dynamic_cast<EmuTambVfModel*>(vf->Model.get());
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->Index, i);
        EXPECT_EQ(model->Parent(), &Pf());
        // Its window answers at VF BAR0 + i × 16 KiB.
        model->Poke(0x2828, 0x1000 + i);
        uint8_t* window = Map(kFlash + i * kVfSize, kVfSize);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(H().Read32(window + 0x2828), 0x1000 + i);
        EXPECT_EQ(H().Read32(window + 0x3FFC), 0u);
        ASSERT_EQ(vf->Bars.size(), 2u);
        EXPECT_EQ(vf->Bars[1].Index, 3);
        EXPECT_EQ(vf->Bars[1].Address, kFlash + 4 * kVfSize + 2 * i * kVfSize);
    }
    EXPECT_EQ(Bus().Find(EmuPciLocation{0, 2, 24, 0}), nullptr);
}

TEST_F(TambSriovModelTest, Disable_RemovesTheVfsAndGivesTheFlashWindowBack) {
    Start();
    uint8_t* flash = Map(kFlash, 0x10000);
    ASSERT_NE(flash, nullptr);
    const uint32_t before = H().Read32(flash);
    EnableVfs(2);
    ASSERT_NE(Bus().Find(EmuPciLocation{0, 2, 18, 0}), nullptr);
    DisableVfs();
    EXPECT_EQ(Bus().Find(EmuPciLocation{0, 2, 16, 0}), nullptr);
    EXPECT_EQ(Bus().Find(EmuPciLocation{0, 2, 18, 0}), nullptr);
    EXPECT_EQ(Config(0x14), kFlash);
    uint8_t* again = Map(kFlash, 0x10000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(H().Read32(again), before);  // the flash window, not a VF register
    // A second enable finds its VFs again.
    EnableVfs(1);
    EXPECT_NE(Bus().Find(EmuPciLocation{0, 2, 16, 0}), nullptr);
    EXPECT_EQ(Pf().Sriov->Enables, 2u);
}

TEST_F(TambSriovModelTest, Enable_AddsNothingWhereTheModelHasNoVfs) {
    struct Case {
        const char* Keys;
        const char* Device;
    };
    const Case cases[] = {
        {"", "0x0A20"},         // no capability
        {"sriov=8", "0x0A1F"},  // brindo (MAC type 31): no VFs in the model
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        Start(c.Keys, c.Device);
        EnableVfs(2);
        EXPECT_EQ(Bus().Find(EmuPciLocation{0, 2, 16, 0}), nullptr);
    }
}

TEST_F(TambSriovModelTest, VfWindow_ResetCountersAndPfIndirectAccess) {
    Start();
    EnableVfs(2);
    EmuTambVfModel* vf1 = TambVfOf(Pf(), 1);
    ASSERT_NE(vf1, nullptr);
    // Counters wrap at 32 bits and are not cleared by reading.
    vf1->WriteDword(0x0F10, 0xFFFFFFF0);
    EXPECT_EQ(vf1->ReadDword(0x0F10), 0xFFFFFFF0u);
    EXPECT_EQ(vf1->ReadDword(0x0F10), 0xFFFFFFF0u);
    // The PF reaches VF 1's registers through 0x5B88/0x5B8C.
    Pf().WriteDword(0x5B88, 0x80010000 | 0x2818);
    Pf().WriteDword(0x5B8C, 0x3F);
    EXPECT_EQ(vf1->Peek(0x2818), 0x3Fu);
    EXPECT_EQ(Pf().ReadDword(0x5B8C), 0x3Fu);
    Pf().WriteDword(0x5B88, 0x80050000 | 0x2818);  // VF 5 is not there
    EXPECT_EQ(Pf().ReadDword(0x5B8C), 0u);
    // A VF reset returns its window to power-on and tells the PF.
    vf1->WriteDword(0x0000, 1u << 26);
    EXPECT_EQ(vf1->Peek(0x2818), 0u);
    EXPECT_EQ(vf1->Peek(0x0F10), 0u);
    EXPECT_EQ(Pf().Peek(0x0C88), 0x2u);
    // Past the 16 KiB window: all ones, writes lost.
    vf1->WriteRegister(0, 0x4000, 4, 1);
    EXPECT_EQ(vf1->ReadRegister(0, 0x4000, 4), 0xFFFFFFFFu);
    EXPECT_EQ(vf1->ReadRegister(0, 0x3FFE, 4), 0xFFFFFFFFu);
}

}  // namespace emutambsriov_test
