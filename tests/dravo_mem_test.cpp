// The 10G module's memory slots through the module open: the packet buffer memory (FIFO) in both
// regions and its ranges, the descriptor cache of olvan and of the later generations, the ULT fuse
// data and the thermal data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <tuple>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_mem.h"
#include "devices/dravo/dravomem.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_mem_test {

namespace {

constexpr uint16_t kOlvan = 0x3016, kNerit = 0x3032, kTovikCopper = 0x3040;
constexpr uint32_t kOlderFirstRegion = 0x80000, kOlderSecondRegion = 0x28000;

class DravoMemTest : public DravoModuleTest {
protected:
    void Open(uint16_t device) { ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS); }
    emu::EmuDravoMemState& Mem() { return emu::DravoMem(Model()); }
};

}  // namespace

// Byte R1 + 0x20 lies in the second region: nerit addresses its lines there in half-line units.
TEST_F(DravoMemTest, FifoSecondRegion_LineAddressByGeneration_WriteThenReadBack) {
    const struct {
        uint16_t Device;
        uint32_t SecondRegion;
        uint32_t Line;
    } cases[] = {{kNerit, kOlderSecondRegion, 0x40}, {kOlvan, 0x50000, 0x20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        Open(c.Device);
        EXPECT_EQ(KopGetFifoSize(Handle), kOlderFirstRegion + c.SecondRegion);
        const uint32_t dword = (kOlderFirstRegion + 0x20) / 4;
        ASSERT_EQ(KopWriteFifo32(Handle, dword, 0xA5A5F00D), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(0x0C600), c.Line);
        EXPECT_EQ((Mem().Fifo[uint64_t{0x0C600} << 32 | c.Line][0]), 0xA5A5F00Du);
        uint32_t value = 0;
        ASSERT_EQ(KopReadFifo32(Handle, dword, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0xA5A5F00Du);
        CloseModule();
    }
}

// The first region has 32-byte lines from nerit on and 16-byte lines on olvan.
TEST_F(DravoMemTest, FifoFirstRegion_DataRegisterByStride) {
    const struct {
        uint16_t Device;
        uint32_t DataRegister;
    } cases[] = {{kNerit, 1}, {kOlvan, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        Open(c.Device);
        // Byte 0x34: nerit's line 0x30 holds it in data register 5, olvan's in register 1.
        const uint32_t stride = c.Device == kNerit ? 32 : 16;
        Mem().Fifo[uint64_t{0x03600} << 32 | (0x34u & 0x7FFF0u)][(0x34u % stride) / 4] = 0x1234;
        uint32_t value = 0;
        ASSERT_EQ(KopReadFifo32(Handle, 0x34 / 4, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x1234u);
        CloseModule();
    }
}

TEST_F(DravoMemTest, FifoAccess_PastTheEndOrNullOutput_Refused) {
    Open(kNerit);
    const uint32_t end = (kOlderFirstRegion + kOlderSecondRegion) / 4;
    uint32_t value = 0;
    EXPECT_EQ(KopReadFifo32(Handle, end, &value), 1u);
    EXPECT_EQ(KopWriteFifo32(Handle, end, 1), 1u);
    EXPECT_EQ(KopReadFifo32(Handle, 0, nullptr), 1u);
    EXPECT_EQ(KopWriteFifo32(Handle, end - 1, 7), KOP_SUCCESS);
}

TEST_F(DravoMemTest, FifoRange_ByType) {
    Open(kDravoTovikDevice);
    const uint32_t first = 0x60000 / 4, end = (0x60000 + 0x28000) / 4;
    const struct {
        uint32_t Type;
        uint32_t Status;
        uint32_t First;
        uint32_t End;
    } cases[] = {{0, KOP_SUCCESS, 0, first}, {1, KOP_SUCCESS, first, end}, {2, KOP_SUCCESS, first, end},
                 {3, KOP_NOT_IMPLEMENTED, first, end}, {4, KOP_NOT_IMPLEMENTED, first, end},
                 {9, KOP_SUCCESS, first, end}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        uint32_t a = 0, b = 0;
        EXPECT_EQ(KopGetFifoRange(Handle, c.Type, &a, &b), c.Status);
        EXPECT_EQ(a, c.First);
        EXPECT_EQ(b, c.End);
    }
}

// Entries below 540 come through the internal-memory window, the rest from the transmit cache.
TEST_F(DravoMemTest, NeritDescriptorCache_Index539And540_TakeTheirWindows) {
    Open(kNerit);
    EXPECT_EQ(KopGetDescriptorCacheSize(Handle), 0x870u + 0x14000u);
    Mem().Internal[0x400 | (539 >> 2) | 0x200] = 0x539;
    Mem().TxCache[0] = 0x540;
    Mem().TxCache[4 * 2 + 3] = 0x551;
    uint32_t value = 0;
    ASSERT_EQ(KopReadDescriptorCache32(Handle, 539, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x539u);
    ASSERT_EQ(KopReadDescriptorCache32(Handle, 540, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x540u);
    EXPECT_EQ(Model().Peek(0x082CC), 0u);
    ASSERT_EQ(KopReadDescriptorCache32(Handle, 551, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x551u);
    EXPECT_EQ(KopReadDescriptorCache32(Handle, (0x870 + 0x14000) / 4, &value), 1u);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(KopGetDescriptorCacheRange(Handle, 1, &a, &b), KOP_SUCCESS);
    EXPECT_EQ(a, 0x870u / 4);
    EXPECT_EQ(b, (0x870u + 0x14000u) / 4);
}

// Each internal memory is read through the same window, entry by entry within its width.
TEST_F(DravoMemTest, InternalMemory_ByTypeSizeAndWindow) {
    Open(kNerit);
    struct Memory {
        uint32_t Type, Entries, Width;
    };
    const Memory memories[] = {{1, 540, 4},  {2, 336, 7}, {3, 128, 4},  {4, 2304, 9},  {5, 32, 4},  {6, 256, 4},
                               {7, 2560, 5}, {8, 128, 4}, {10, 1024, 8}, {11, 256, 8}};
    const auto address = [](uint32_t index, uint32_t type, uint32_t width) {
        return (index % width) << 9 | type << 9 | index / width;
    };
    for (const Memory& m : memories) {
        SCOPED_TRACE(m.Type);
        EXPECT_EQ(_KopDravoGetInternalMemorySize(m.Type), m.Entries);
        for (uint32_t index = m.Width; index < 2 * m.Width; ++index) {  // every dword of the second entry
            Mem().Internal[address(index, m.Type, m.Width)] = 0xA000 + index;
            EXPECT_EQ(_KopDravoReadInternalMemory(Handle, index, m.Type), 0xA000 + index) << index;
        }
        const uint32_t last = address(2 * m.Width - 1, m.Type, m.Width);
        EXPECT_EQ(Model().Peek(0x02F30), last);
        EXPECT_EQ(_KopDravoReadInternalMemory(Handle, m.Entries, m.Type), 0u);  // past the end: nothing written
        EXPECT_EQ(Model().Peek(0x02F30), last);
    }
    for (uint32_t type : {0u, 9u, 12u}) {
        EXPECT_EQ(_KopDravoGetInternalMemorySize(type), 0u);
        EXPECT_EQ(_KopDravoReadInternalMemory(Handle, 0, type), 0u);
    }
}

// olvan's cache is sized by its queues; the second part's entries count from its own start.
TEST_F(DravoMemTest, OlvanDescriptorCache_BothParts_LoadTheEntryLine) {
    Open(kOlvan);
    const uint32_t first = State()->rx_descriptor_cache_size / 4;
    ASSERT_GT(first, 8u);
    Mem().Cache[std::make_tuple(0x02F08u, (5u << 9) & 0xFF7FF800u, 1u)] = 0xF1;
    Mem().Cache[std::make_tuple(0x07F08u, (6u << 9) & 0xFF7FF800u, 2u)] = 0xF2;
    uint32_t value = 0;
    ASSERT_EQ(KopReadDescriptorCache32(Handle, 5, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xF1u);
    ASSERT_EQ(KopReadDescriptorCache32(Handle, first + 6, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xF2u);
    EXPECT_EQ(Mem().CacheCommands, 2u);
    EXPECT_EQ(KopReadDescriptorCache32(Handle, KopGetDescriptorCacheSize(Handle) / 4, &value), 1u);
}

TEST_F(DravoMemTest, NeritUlt_DecodesAndChecksField2) {
    Open(kNerit);
    // Bits 5:2 = 0110 (f2 6), bit 12 (flag A), bits 18:13 = 000001 (f7 reversed: 0x20), bit 63 (f9).
    const uint64_t raw = (uint64_t{6} << 2) | (uint64_t{1} << 12) | (uint64_t{1} << 13) | (uint64_t{1} << 63);
    Model().Poke(0x1603C, static_cast<uint32_t>(raw));
    Model().Poke(0x16040, static_cast<uint32_t>(raw >> 32));
    KOP_ULT_DATA ult{};
    ASSERT_EQ(KopGetUltData(Handle, &ult), KOP_SUCCESS);
    EXPECT_EQ(ult.Valid, 1);
    EXPECT_EQ(ult.Raw, raw);
    EXPECT_EQ(ult.Field2, 6);
    EXPECT_EQ(ult.FlagA, 1);
    EXPECT_EQ(ult.Field7, 0x20);
    EXPECT_EQ(ult.Field9, 1);
    // Bits 5:2 = 1011 decode to 13: the record is filled but not valid.
    Model().Poke(0x1603C, 11u << 2);
    Model().Poke(0x16040, 0);
    ult = {};
    EXPECT_EQ(KopGetUltData(Handle, &ult), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(ult.Field2, 13);
    EXPECT_EQ(ult.Valid, 0);
    Model().Poke(0x1603C, 0);
    EXPECT_EQ(KopGetUltData(Handle, &ult), KOP_NOT_IMPLEMENTED);
}

// olvan keeps its fuses at 0x16004/0x16008; bit 6 of its two 7-bit fields is a flag of its own.
TEST_F(DravoMemTest, OlvanUlt_FlagsOutOfTheHighFields) {
    Open(kOlvan);
    // High word: bit 4 (flag A after reversal), bit 10 (f7 bit 0), bit 18 (f9).
    Model().Poke(0x16004, 3u << 2);  // f2: 0011 reversed = 12
    Model().Poke(0x16008, (1u << 4) | (1u << 10) | (1u << 18));
    KOP_ULT_DATA ult{};
    ASSERT_EQ(KopGetUltData(Handle, &ult), KOP_SUCCESS);
    EXPECT_EQ(ult.Field2, 12);
    EXPECT_EQ(ult.FlagA, 1);
    EXPECT_EQ(ult.Field7, 1);
    EXPECT_EQ(ult.Field9, 1);
    EXPECT_EQ(ult.FlagB, 0);
}

TEST_F(DravoMemTest, ThermalData_CopiesTheSensorsOrAnswersUnavailable) {
    Open(kNerit);
    uint8_t data[12] = {};
    ASSERT_EQ(KopReadThermalData(Handle, data), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(data, State()->hw.mac.thermal_sensor_data, sizeof(data)), 0);
    // A generation without a thermal sensor read.
    State()->hw.mac.ops.get_thermal_sensor_data = nullptr;
    EXPECT_EQ(KopReadThermalData(Handle, data), KOP_NOT_IMPLEMENTED);
}

}  // namespace dravo_mem_test
