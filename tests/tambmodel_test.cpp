// The emulated gigabit adapter (emu/devices/tamb), driven as the family's code drives it: registers
// through a mapping of BAR 0, the I/O ports and the base driver's register transactions; the PHY
// through MDIC and I2CCMD; the virtual clock running.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace tambmodel_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xC0000000;
constexpr uint32_t kIoBase = 0xE000;

// Functions 0:7:0.F of a gigabit device; function F's BAR 0 at kBar0 + F MiB, its flash BAR above
// it, its I/O ports at kIoBase + 0x20 F.
std::string Machine(const std::string& keys, int functions = 1) {
    std::string text = "machine name=bench\n";
    for (int f = 0; f < functions; ++f) {
        char line[512];
        std::snprintf(line, sizeof(line),
                      "function 0:7:0.%d vendor=0x7A4E device=0x3A00 bar0=mem32:0x%llX:0x20000 "
                      "bar1=mem32:0x%llX:0x10000 bar2=io:0x%X:0x20 caps=pm,msi,pcix@0xE4 model=tamb %s\n",
                      f, static_cast<unsigned long long>(kBar0 + (f << 20)),
                      static_cast<unsigned long long>(kBar0 + (f << 20) + 0x80000), kIoBase + 0x20 * f, keys.c_str());
        text += line;
    }
    return text;
}

class TambModelTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "", int functions = 1) {
        Host = std::make_unique<TestHost>(Machine(keys, functions));
        ASSERT_EQ(H().MachineError(), "");
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        for (int f = 0; f < functions; ++f) {
            Bars.push_back(static_cast<uint8_t*>(
                H().Mmap(fd, tambreg::kWindowBytes, kBar0 + (uint64_t{static_cast<uint32_t>(f)} << 20))));
            ASSERT_NE(Bars.back(), nullptr);
        }
    }
    EmuHost& H() { return Host->host(); }
    EmuPciBus& Bus() { return H().Component<EmuPciBus>(); }
    EmuTambModel& Model(uint32_t f = 0) { return static_cast<EmuTambModel&>(*Bus().Find(0, 7, 0, f)->Model); }

    uint32_t WindowRead(uint32_t offset, uint32_t f = 0) { return H().Read32(Bars[f] + offset); }
    void WindowWrite(uint32_t offset, uint32_t value, uint32_t f = 0) { H().Write32(Bars[f] + offset, value); }
    uint32_t IoRead(uint32_t offset, uint32_t f = 0) {
        uint32_t value = 0;
        EXPECT_TRUE(H().PortWrite(kIoBase + 0x20 * f, 4, offset));
        EXPECT_TRUE(H().PortRead(kIoBase + 0x20 * f + 4, 4, &value));
        return value;
    }
    void IoWrite(uint32_t offset, uint32_t value, uint32_t f = 0) {
        EXPECT_TRUE(H().PortWrite(kIoBase + 0x20 * f, 4, offset));
        EXPECT_TRUE(H().PortWrite(kIoBase + 0x20 * f + 4, 4, value));
    }
    // One MDIC command as the shared code builds it; the register's value afterwards.
    uint32_t Mdic(uint32_t phy, uint32_t reg, bool read, uint16_t data = 0) {
        WindowWrite(tambreg::kMdic, reg << 16 | phy << 21 | (read ? 0x08000000u : 0x04000000u | data));
        return WindowRead(tambreg::kMdic);
    }
    uint16_t PhyRead(uint32_t phy, uint32_t reg) {
        const uint32_t value = Mdic(phy, reg, true);
        EXPECT_EQ(value & 0x50000000u, 0x10000000u) << "ready without error";
        return static_cast<uint16_t>(value);
    }
    void PhyWrite(uint32_t phy, uint32_t reg, uint16_t data) {
        EXPECT_EQ(Mdic(phy, reg, false, data) & 0x50000000u, 0x10000000u);
    }
    uint32_t I2c(uint32_t command) {
        WindowWrite(tambreg::kI2ccmd, command);
        return WindowRead(tambreg::kI2ccmd);
    }

    std::unique_ptr<TestHost> Host;
    std::vector<uint8_t*> Bars;
};

}  // namespace

TEST(TambRegisterIndexTest, EveryConcernsRowsAreIndexedOnce) {
    const EmuRegIndex<EmuTambModel>& index = EmuTambModel::RegisterIndex();
    uint32_t element = 0;
    EXPECT_NE(index.Find(tambreg::kStatus, element), nullptr);
    EXPECT_NE(index.Find(tambreg::kMdic, element), nullptr);
    ASSERT_NE(index.Find(tambreg::kStatsLast, element), nullptr);
    EXPECT_EQ(element, (tambreg::kStatsLast - tambreg::kStatsFirst) / 4);
}

TEST_F(TambModelTest, Registers_OneValueThroughWindowAndIoPorts) {
    Start();
    // Plain registers keep what was written, whichever road wrote them.
    const uint32_t offsets[] = {0x5408, 0x5200, 0x5600 + 4 * 127, 0x0E00, 0x1FFFC};
    for (uint32_t offset : offsets) {
        WindowWrite(offset, 0x12345678 ^ offset);
        EXPECT_EQ(IoRead(offset), 0x12345678 ^ offset) << std::hex << offset;
        IoWrite(offset, 0x0BADF00D ^ offset);
        EXPECT_EQ(WindowRead(offset), 0x0BADF00D ^ offset) << std::hex << offset;
    }
    // Past the window: all ones, the write lost.
    EXPECT_EQ(IoRead(tambreg::kWindowBytes), 0xFFFFFFFFu);
    EXPECT_EQ(Model().IoAccesses, 2u * 2 * std::size(offsets) + 2);
}

TEST_F(TambModelTest, Registers_FaultKnobsAnswerAllOnes) {
    Start("window_fault=ones:1@1 io_fault=ones:1");
    EXPECT_NE(WindowRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(WindowRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_NE(WindowRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_EQ(IoRead(tambreg::kStatus), 0xFFFFFFFFu);
    EXPECT_NE(IoRead(tambreg::kStatus), 0xFFFFFFFFu);
}

TEST_F(TambModelTest, Mdic_TulaPortHasM88AtAddressOne) {
    Start("", 2);
    for (uint32_t f = 0; f < 2; ++f) {
        WindowWrite(tambreg::kMdic, 2u << 16 | 1u << 21 | 0x08000000u, f);
        const uint32_t answer = WindowRead(tambreg::kMdic, f);
        EXPECT_EQ(answer, 0x10000000u | 2u << 16 | 1u << 21 | 0x08000000u | 0x0141u) << f;
    }
    EXPECT_EQ(PhyRead(1, 3), 0x0C20);
    EXPECT_EQ(PhyRead(2, 2), 0xFFFF) << "no PHY at another address";
    // Each port has its own PHY.
    PhyWrite(1, 4, 0x01E1);
    EXPECT_EQ(PhyRead(1, 4), 0x01E1);
    EXPECT_EQ(Model(1).Phy->Phy->Get(0, 4), 0);
}

}  // namespace tambmodel_test
