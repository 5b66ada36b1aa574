// The 10G module's statistics through the module open: the clear-on-read registers accumulated into
// the block, olvan's own registers and corrections, Tovik's PHY counters, and the clear.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_stats.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_stats_test {

namespace {

constexpr uint16_t kOlvan = 0x3016, kTovikCopper = 0x3040;

class DravoStatsTest : public DravoModuleTest {
protected:
    void Open(uint16_t device) { ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS); }
    std::vector<uint64_t> Collect() {
        std::vector<uint64_t> block(KOP_DRAVO_STATISTICS_WORDS, ~uint64_t{0});
        EXPECT_EQ(KopGetAdapterStatistics(Handle, block.data(), KOP_DRAVO_STATISTICS_BYTES), KOP_SUCCESS);
        return block;
    }
    void SetPhy(uint32_t reg, uint16_t value) { emu::DravoMdio(Model()).Phy->Registers[3u << 16 | reg] = value; }
};

}  // namespace

TEST_F(DravoStatsTest, ShortBuffer_RefusedBeforeTheHandleIsLookedAt) {
    std::vector<uint8_t> buffer(KOP_DRAVO_STATISTICS_BYTES);
    EXPECT_EQ(_KopDravoGetAdapterStatistics(nullptr, buffer.data(), KOP_DRAVO_STATISTICS_BYTES - 1),
              KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_KopDravoOlvanGetAdapterStatistics(nullptr, buffer.data(), KOP_DRAVO_STATISTICS_BYTES - 1),
              KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_KopDravoGetAdapterStatistics(nullptr, buffer.data(), KOP_DRAVO_STATISTICS_BYTES),
              KOP_ADAPTER_HANDLE_INVALID);
    Open(kDravoTovikDevice);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, buffer.data(), KOP_DRAVO_STATISTICS_BYTES - 1), KOP_NOT_ENOUGH_SPACE);
}

// The registers clear when read: a second collection without traffic gives the same block.
TEST_F(DravoStatsTest, Common_AccumulatesRunsAndPairs_SecondCollectionUnchanged) {
    Open(kDravoSarvoDevice);
    Collect();  // what the open left in the counters
    Model().Poke(0x04004, 3);
    Model().Poke(0x03FA8, 5);
    Model().Poke(0x04088, 0xFFFFFFFF);
    Model().Poke(0x0408C, 1);
    Model().Poke(0x040C0, 7);
    Model().Poke(0x040C4, 2);
    Model().Poke(0x08700 + 8 * 15, 9);
    Model().Poke(0x04120, 4);
    Model().Poke(0x041A8, 6);
    const std::vector<uint64_t> first = Collect();
    EXPECT_EQ(first[1], 3u);
    EXPECT_EQ(first[7], 5u);
    EXPECT_EQ(first[62], 0x1FFFFFFFFu);
    EXPECT_EQ(first[79], 0x200000007u);
    EXPECT_EQ(first[154], 9u);
    EXPECT_EQ(first[90], 4u);
    EXPECT_EQ(first[19], 6u);
    EXPECT_EQ(first[4], 0u);  // olvan's only
    EXPECT_EQ(Collect(), first);
    Model().Poke(0x04004, 2);
    EXPECT_EQ(Collect()[1], 5u);
}

TEST_F(DravoStatsTest, Clear_ZeroesTheBlockAndTheRegisters) {
    Open(kDravoTovikDevice);
    Model().Poke(0x04004, 3);
    Collect();
    Model().Poke(0x04004, 2);
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    Model().Poke(0x04034, 1);
    const std::vector<uint64_t> block = Collect();
    EXPECT_EQ(block[1], 0u);
    EXPECT_EQ(block[13], 1u);
}

// olvan: counter 58 loses the missed packets and counter 60 counter 59's packets, unless the total
// would go below zero; counters 16 and 17 share 0x03F60, read twice.
TEST_F(DravoStatsTest, Olvan_OwnRegistersAndCorrections) {
    Open(kOlvan);
    Collect();
    Model().Poke(0x03FA0, 4);
    Model().Poke(0x03FA4, 6);
    Model().Poke(0x04074, 15);
    Model().Poke(0x04078, 3);
    Model().Poke(0x0407C, 7);
    Model().Poke(0x03F60, 9);
    Model().Poke(0x0CF68, 4);
    Model().Poke(0x0408C, 2);
    Model().Poke(0x04088, 0x77);  // olvan adds the high word only
    std::vector<uint64_t> block = Collect();
    EXPECT_EQ(block[4], 10u);
    EXPECT_EQ(block[5], 4u);
    EXPECT_EQ(block[58], 5u);
    EXPECT_EQ(block[59], 3u);
    EXPECT_EQ(block[60], 4u);
    EXPECT_EQ(block[16], 9u);
    EXPECT_EQ(block[17], 0u);
    EXPECT_EQ(block[19], 4u);
    EXPECT_EQ(block[62], 2u);
    // 5 + 2 is below this collection's 10 missed packets: no correction.
    Model().Poke(0x03FA0, 10);
    Model().Poke(0x04074, 2);
    block = Collect();
    EXPECT_EQ(block[4], 20u);
    EXPECT_EQ(block[58], 7u);
}

TEST_F(DravoStatsTest, Tovik_PhyCounters_UnlessFpga) {
    Open(kTovikCopper);
    SetPhy(59425, 1);
    SetPhy(59424, 2);
    SetPhy(59409, 0xFF);
    SetPhy(59408, 3);
    std::vector<uint64_t> block = Collect();
    EXPECT_EQ(block[194], 0x10002u);
    EXPECT_EQ(block[195], 0x1F0003u);
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    State()->hw.mac.fpga_device = true;
    block = Collect();
    EXPECT_EQ(block[194], 0u);
    EXPECT_EQ(block[195], 0u);
}

}  // namespace dravo_stats_test
