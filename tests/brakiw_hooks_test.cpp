// The 40G RDMA engine's hooks and protocol-engine statistics on the emulated 40G function: memory
// through the family's services (device-visible blocks the device reaches by physical address),
// the debug line, and the counter registers of a PF or VF read through the register window and
// accumulated across reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_osdep.h"
#include "../adapters/module5/brakiw_stats.h"
#include "emukopdriver.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakiw_hooks_test {

namespace {

class BrakiwHooksTest : public BrakAdapterTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
        Iw.hw_addr = Handle->RegisterWindow;
        Iw.back = Handle;
    }
    emu::EmuKopDriver& Kop() { return Host->host().Component<emu::EmuKopDriver>(); }
    void Poke64(uint32_t offset, uint64_t value) {
        Model().Poke(offset, static_cast<uint32_t>(value));
        Model().Poke(offset + 4, static_cast<uint32_t>(value >> 32));
    }
    // A statistics record set up for a function, tagged and with its registers.
    void InitStats(uint8_t fn, bool pf) {
        Stats = {};
        ASSERT_EQ(brakiw_init_pestat(&Stats), BRAKIW_SUCCESS);
        ASSERT_EQ(Stats.ops.iw_hw_stat_init(&Stats, fn, &Iw, pf), BRAKIW_SUCCESS);
    }

    brakiw_hw Iw{};
    brakiw_dev_pestat Stats{};
};

TEST_F(BrakiwHooksTest, DmaMemory_IsDeviceVisibleAndFreedClean) {
    brakiw_dma_mem mem{};
    ASSERT_EQ(brakiw_allocate_dma_mem(&Iw, &mem, 256, 128), BRAKIW_SUCCESS);
    ASSERT_NE(mem.va, nullptr);
    EXPECT_EQ(mem.size, 256u);
    EXPECT_EQ(mem.pa % 128, 0u);
    const uint64_t word = 0x1122334455667788ULL;
    KopUtoKMemcpy(mem.va, &word, sizeof(word));
    uint64_t seen = 0;
    ASSERT_TRUE(Host->host().PhysRead(mem.pa, &seen, sizeof(seen)));
    EXPECT_EQ(seen, word);
    const size_t blocks = Kop().Blocks().size();
    EXPECT_EQ(brakiw_free_dma_mem(&Iw, &mem), BRAKIW_SUCCESS);
    EXPECT_EQ(mem.va, nullptr);
    EXPECT_EQ(mem.pa, 0u);
    EXPECT_EQ(Kop().Blocks().size(), blocks - 1);
}

TEST_F(BrakiwHooksTest, MemoryFailures_MapToEngineStatus) {
    brakiw_hw orphan{};  // no adapter behind it
    brakiw_dma_mem dma{};
    brakiw_virt_mem virt{};
    EXPECT_EQ(brakiw_allocate_dma_mem(&orphan, &dma, 64, 64), BRAKIW_ERR_PARAM);
    EXPECT_EQ(brakiw_allocate_dma_mem(&Iw, &dma, 0, 64), BRAKIW_ERR_PARAM);
    EXPECT_EQ(brakiw_allocate_dma_mem(&Iw, nullptr, 64, 64), BRAKIW_ERR_PARAM);
    EXPECT_EQ(brakiw_allocate_virt_mem(&orphan, &virt, 64), BRAKIW_ERR_PARAM);
    EXPECT_EQ(brakiw_free_dma_mem(&orphan, &dma), BRAKIW_ERR_PARAM);
    EXPECT_EQ(brakiw_free_virt_mem(&orphan, &virt), BRAKIW_ERR_PARAM);
    // The driver has no block that large: no memory, not a bad parameter.
    Kop().LargestBlock = 4096;
    EXPECT_EQ(brakiw_allocate_dma_mem(&Iw, &dma, 8192, 4096), BRAKIW_ERR_NO_MEMORY);
    EXPECT_EQ(dma.va, nullptr);
}

TEST_F(BrakiwHooksTest, VirtualMemory_IsZeroedAndFreedClean) {
    brakiw_virt_mem mem{};
    ASSERT_EQ(brakiw_allocate_virt_mem(&Iw, &mem, 40), BRAKIW_SUCCESS);
    ASSERT_NE(mem.va, nullptr);
    EXPECT_EQ(mem.size, 40u);
    const std::vector<uint8_t> zero(40, 0);
    EXPECT_EQ(std::memcmp(mem.va, zero.data(), zero.size()), 0);
    EXPECT_EQ(brakiw_free_virt_mem(&Iw, &mem), BRAKIW_SUCCESS);
    EXPECT_EQ(mem.va, nullptr);
}

TEST_F(BrakiwHooksTest, DebugPrint_UnderTheEngineCategoryAtMost499Characters) {
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    brakiw_debug_print(nullptr, 0x2000000, "qp %u ready\n", 7u);
    const std::string longer(700, 'x');
    brakiw_debug_print(nullptr, 0, "%s", longer.c_str());
    const std::vector<std::string> lines = log.Lines(Host->host());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "qp 7 ready");
    // Cut at 499 characters (the end of line with it: the log's next text joins the line).
    EXPECT_EQ(lines[1].find_first_not_of('x'), 499u);
}

// Where the counters of a function live: PF and VF columns plus 4 or 8 bytes per HMC function.
TEST_F(BrakiwHooksTest, CounterRegisters_ByFunction) {
    struct Case {
        uint8_t fn;
        bool pf;
        uint32_t first32, last32, first64, last64;
    };
    const Case cases[] = {
        {0, true, 0x10600, 0x13300, 0x10200, 0x14A00},
        {2, true, 0x10608, 0x13308, 0x10210, 0x14A10},
        {0, false, 0x18600, 0x1B300, 0x18200, 0x1CA00},
        {5, false, 0x18614, 0x1B314, 0x18228, 0x1CA28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fn " << int{c.fn} << (c.pf ? " PF" : " VF"));
        ASSERT_NO_FATAL_FAILURE(InitStats(c.fn, c.pf));
        EXPECT_EQ(Stats.offsets_32[0], c.first32);
        EXPECT_EQ(Stats.offsets_32[8], c.last32);
        EXPECT_EQ(Stats.offsets_64[0], c.first64);
        EXPECT_EQ(Stats.offsets_64[25], c.last64);
        // The function's registers are the ones read.
        Model().Poke(c.first32, 11);
        Poke64(c.last64, 0x500000007ULL);
        uint32_t v32 = 0;
        uint64_t v64 = 0;
        EXPECT_EQ(brakiw_read_pestat_32(&Stats, 0, &v32), BRAKIW_SUCCESS);
        EXPECT_EQ(v32, 11u);
        EXPECT_EQ(brakiw_read_pestat_64(&Stats, 25, &v64), BRAKIW_SUCCESS);
        EXPECT_EQ(v64, 0x500000007ULL);
        Model().Poke(c.first32, 0);
        Poke64(c.last64, 0);
    }
}

// Set-up takes the counters' values as the starting point; later reads add what they moved,
// a value below the last read counting as a restart from zero; the low word's carry into the
// high word of a 64-bit counter is movement, not a restart.
TEST_F(BrakiwHooksTest, Accumulation_AcrossReads) {
    Model().Poke(0x10700, 1000);
    Poke64(0x10400, 0x00000000FFFFFFF0ULL);
    ASSERT_NO_FATAL_FAILURE(InitStats(0, true));
    uint32_t v32 = 0;
    uint64_t v64 = 0;

    Model().Poke(0x10700, 1100);
    EXPECT_EQ(brakiw_read_pestat_32(&Stats, 1, &v32), BRAKIW_SUCCESS);
    EXPECT_EQ(v32, 100u);
    Model().Poke(0x10700, 40);
    EXPECT_EQ(brakiw_read_pestat_32(&Stats, 1, &v32), BRAKIW_SUCCESS);
    EXPECT_EQ(v32, 140u);

    Poke64(0x10400, 0x0000000100000010ULL);
    EXPECT_EQ(brakiw_read_pestat_64(&Stats, 1, &v64), BRAKIW_SUCCESS);
    EXPECT_EQ(v64, 0x20u);
    Poke64(0x10400, 0x5);
    EXPECT_EQ(brakiw_read_pestat_64(&Stats, 1, &v64), BRAKIW_SUCCESS);
    EXPECT_EQ(v64, 0x25u);

    // A new set-up keeps the totals and starts again from the registers' values.
    Poke64(0x10400, 0x900);
    ASSERT_EQ(brakiw_init_pestat_registers(&Stats, 0, &Iw, true), BRAKIW_SUCCESS);
    Poke64(0x10400, 0x901);
    EXPECT_EQ(brakiw_read_pestat_64(&Stats, 1, &v64), BRAKIW_SUCCESS);
    EXPECT_EQ(v64, 0x26u);
}

// Gathering and updating read every counter; the gathered record holds the 32-bit counters,
// padding, then the 64-bit ones. 64-bit counter 15 has no register and stays 0.
TEST_F(BrakiwHooksTest, GatherAndUpdate_EveryCounter) {
    ASSERT_NO_FATAL_FAILURE(InitStats(1, true));
    EXPECT_EQ(Stats.offsets_64[15], 0u);
    for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) Model().Poke(Stats.offsets_32[i], 10 + i);
    for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i) {
        if (Stats.offsets_64[i] != 0) Poke64(Stats.offsets_64[i], (uint64_t{i} << 32) | (100 + i));
    }
    Model().Poke(0, 77);
    ASSERT_EQ(Stats.ops.iw_hw_stat_refresh_all(&Stats), BRAKIW_SUCCESS);
    EXPECT_EQ(Stats.accum_32[8], 18u);
    EXPECT_EQ(Stats.accum_64[25], (uint64_t{25} << 32) | 125);

    brakiw_dev_hw_stats out{};
    std::memset(&out, 0xAB, sizeof(out));
    ASSERT_EQ(Stats.ops.iw_hw_stat_read_all(&Stats, &out), BRAKIW_SUCCESS);
    for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) EXPECT_EQ(out.stat_value_32[i], 10 + i);
    EXPECT_EQ(out.reserved, 0u);
    for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i) {
        EXPECT_EQ(out.stat_value_64[i], i == 15 ? 0 : (uint64_t{i} << 32) | (100 + i)) << "counter " << i;
    }
    uint8_t raw[sizeof(out)];
    std::memcpy(raw, &out, sizeof(out));
    uint64_t first64 = 0;
    std::memcpy(&first64, raw + 40, sizeof(first64));
    EXPECT_EQ(first64, 100u);
}

TEST_F(BrakiwHooksTest, StatisticsErrors) {
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    brakiw_dev_hw_stats out{};
    brakiw_dev_pestat untagged{};
    untagged.hw = &Iw;
    EXPECT_EQ(brakiw_read_pestat_32(&untagged, 0, &v32), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_gather_pestats(&untagged, &out), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_update_pestats(nullptr), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_init_pestat(nullptr), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_init_pestat_registers(&untagged, 0, nullptr, true), BRAKIW_ERR_BAD_PTR);
    ASSERT_NO_FATAL_FAILURE(InitStats(0, true));
    EXPECT_EQ(brakiw_read_pestat_32(&Stats, BRAKIW_PESTAT_32_COUNT, &v32), BRAKIW_ERR_INDEX_RANGE);
    EXPECT_EQ(brakiw_read_pestat_64(&Stats, BRAKIW_PESTAT_64_COUNT, &v64), BRAKIW_ERR_INDEX_RANGE);
    EXPECT_EQ(brakiw_read_pestat_64(&Stats, 0, nullptr), BRAKIW_ERR_BAD_PTR);
}

}  // namespace

}  // namespace brakiw_hooks_test
