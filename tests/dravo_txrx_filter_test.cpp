// Receive filtering of the 10G module on an opened function: VLAN filtering with the identifiers it
// lets through (and a tagged frame looped back), classification into pools by receive address, the
// receive-address entries, the pool geometry, the queue check by pool, the promiscuous and
// store-bad-packets bits.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx_filter.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopstatus.h"
#include "support/dravomodule.h"
#include "support/dravosteer.h"

namespace dravo_txrx_filter_test {

// Olvan is singled out by its device number because many expectations below differ for it: it
// keeps pools in the address entries and the VLAN strip bit in the control register.
constexpr uint16_t kOlvan = 0x3014;
// Offsets are spelled out as numbers and read back through the model, so an expectation does not
// depend on the module's own register constants.
constexpr uint32_t kFilterControl = 0x05080, kVlanControl = 0x05088, kVlanTable = 0x0A000;
constexpr uint32_t kPoolLow = 0x0A600, kPoolHigh = 0x0A604;
constexpr uint32_t kMultipleQueueControl = 0x05818, kVirtualisation = 0x051B0;
constexpr uint32_t kPoolEnableLow = 0x051E0, kPoolEnableHigh = 0x051E4;

// Each test opens a function, makes a call through the Kop interface and then compares raw
// registers in the model. Where the previous register content matters, it is poked first, so that
// bits the call must clear or keep are visible.
class DravoRxFilterTest : public DravoSteerTest {
protected:
    // An ASSERT inside a helper leaves only the helper. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE, or the test would go on with a handle that was not opened.
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}),
                  KOP_SUCCESS);
    }
    // The multiple-queue setting with its queues-per-pool mode.
    void QueueMode(uint32_t mode) {
        // Zeroed first, so the call sees only the enable flag and the mode. It has to run before
        // classification is switched on, which takes the mode from the handle.
        KOP_MULTIPLE_RX_QUEUE_CONFIGURATION config{};
        config.Enable = 1;
        config.Word = mode;
        ASSERT_EQ(KopSetMultipleRxQueueConfiguration(Handle, &config), KOP_SUCCESS);
    }
    // Every entry takes 8 bytes with the high word at +4. The second block is also indexed by the
    // absolute entry number: entry 3 is at 0x0541C, while entry 16 is at 0x0A200 + 128 + 4 =
    // 0x0A284, not at the start of that block.
    static uint32_t RarHigh(uint32_t i) { return (i < 16 ? 0x05400 : 0x0A200) + 8 * i + 4; }
};

TEST_F(DravoRxFilterTest, VlanFiltering_PassesItsIdentifiersAndStripsPerQueue) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoNeritDevice));
    // Seeds bit 29 and a wrong tag type. The expected 0x40008100 shows that the call clears bit
    // 29, sets bit 30 and replaces the low half with 0x8100, the EtherType of a VLAN tag.
    Model().Poke(kVlanControl, 0x2000FFFF);
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kVlanControl), 0x40008100u);
    // The identifiers sit around the edges: 0, the last one 4095, and the neighbours 63 and 64
    // across a boundary between 32-bit table words. 4096 + 100 must come back as not enabled
    // rather than wrap to 100, which is.
    const struct {
        uint32_t Id;
        bool Enabled;
    } cases[] = {{40, false}, {100, true}, {4094, false}, {4095, true}, {0, true}, {63, false}, {64, true},
                 {4096 + 100, false}};
    for (const auto& c : cases) EXPECT_EQ(KopIsVlanIdEnabled(Handle, c.Id), c.Enabled) << c.Id;
    const uint32_t queues = KopGetRxQueueCount(Handle);
    // Guards the subtraction below: with 64 queues or fewer, queues - 1 - 64 would wrap as an
    // unsigned number and address a register far outside the block.
    ASSERT_GT(queues, 64u);
    // Bit 30 of the per-queue register is the strip bit. Queue 0 and the last queue are probed
    // because queues from 64 on live in a second block, counted from its own start: with 128
    // queues the last one is at 0x0D028 + 0x40 * 63 = 0x0DFE8.
    EXPECT_NE(Model().Peek(0x01028) & (1u << 30), 0u);
    EXPECT_NE(Model().Peek(0x0D028 + 0x40 * (queues - 1 - 64)) & (1u << 30), 0u);

    ASSERT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_SUCCESS);
    // Switching off clears the filter bit but leaves the tag type 0x8100 in place.
    EXPECT_EQ(Model().Peek(kVlanControl), 0x8100u);
    EXPECT_FALSE(KopIsVlanIdEnabled(Handle, 100));
    // Identifier 100 belongs to table word 100 / 32 = 3. The word must be zero, so disabling
    // empties the table as well as turning the filter off.
    EXPECT_EQ(Model().Peek(kVlanTable + 4 * 3), 0u);
    EXPECT_EQ(Model().Peek(0x01028) & (1u << 30), 0u);
}

TEST_F(DravoRxFilterTest, VlanFiltering_OlvanStripsInTheControlRegister) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvan));
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    // Compared with the 0x40008100 of the other device, bit 31 is set too: here stripping is
    // switched for the whole port in this register instead of queue by queue.
    EXPECT_EQ(Model().Peek(kVlanControl), 0xC0008100u);
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kVlanControl) & 0xE0000000u, 0u);
}

// A tagged frame looped back: identifier 100 passes the filter, 40 is dropped.
TEST_F(DravoRxFilterTest, VlanFiltering_DropsLoopedBackFramesOfBlockedIdentifiers) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoNeritDevice, 1));
    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    auto tagged = [](uint16_t id) {
        std::vector<uint8_t> frame = DravoFlowFrame(DravoIpv4Flow(0x0A000001, 0x0A000002, kDravoUdp, 1, 2));
        // The tag type is followed by the identifier, high byte first: 100 becomes 81 00 00 64.
        // Identifiers below 4096 leave the priority bits of the third byte at 0.
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        // Offset 12 is right behind the two 6-byte addresses. The frame's own EtherType moves back
        // by 4 bytes and follows the tag.
        frame.insert(frame.begin() + 12, tag, tag + 4);
        return frame;
    };
    EXPECT_EQ(Loop(tagged(100)), 0);
    EXPECT_EQ(Loop(tagged(40)), kNone);
}

TEST_F(DravoRxFilterTest, Classification_SpreadsEntriesOverPools) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoNeritDevice));
    // The entry count matters for the numbers below: 128 entries spread over 64 pools, so entry i
    // goes to pool i modulo 64.
    ASSERT_EQ(KopGetNumberOfRarEntries(Handle), 128u);
    // Leftover bits in the high word of entry 70. They must be gone afterwards, which shows that
    // classification writes both words of an entry's pool mask, not only the one that holds its
    // bit.
    Model().Poke(kPoolHigh + 8 * 70, 0x1234);
    // Writing a receive address puts its entry in pool 0; classification leaves it in its own pool only.
    uint8_t address[6] = {0x02, 0, 0, 0, 0, 5};
    ASSERT_EQ(KopSetRarEntry(Handle, address, 5), KOP_SUCCESS);
    ASSERT_EQ(Model().Peek(kPoolLow + 8 * 5), 1u);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kPoolLow + 8 * 5), 1u << 5);
    // 70 modulo 64 is pool 6, a bit of the low word.
    EXPECT_EQ(Model().Peek(kPoolLow + 8 * 70), 1u << 6);
    EXPECT_EQ(Model().Peek(kPoolHigh + 8 * 70), 0u);
    EXPECT_EQ(Model().Peek(kPoolLow + 8 * 100), 0u);
    // 100 modulo 64 is pool 36. Pools from 32 on are in the high word, so the bit is 36 - 32 = 4.
    EXPECT_EQ(Model().Peek(kPoolHigh + 8 * 100), 1u << 4);
    EXPECT_EQ(Model().Peek(kMultipleQueueControl) & 0xF, 8u);
    EXPECT_EQ(Model().Peek(kVirtualisation), 1u);
    EXPECT_EQ(Model().Peek(kPoolEnableLow), 0xFFFFFFFFu);
    EXPECT_EQ(Model().Peek(kPoolEnableHigh), 0xFFFFFFFFu);
    // No queues-per-pool mode was set, so the per-pool register stays 0; the next test shows it
    // with a mode.
    EXPECT_EQ(Model().Peek(0x05480), 0u);

    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kMultipleQueueControl) & 0x8, 0u);
    EXPECT_EQ(Model().Peek(kVirtualisation), 0u);
    EXPECT_EQ(Model().Peek(kPoolEnableLow), 0u);
    EXPECT_EQ(Model().Peek(kPoolLow + 8 * 70), 1u << 6);  // the assignments stay
}

TEST_F(DravoRxFilterTest, Classification_QueueModesSplitThePools) {
    // Both modes set bit 3, which pool classification uses, and differ in the low bits. Without a
    // mode the same field reads 8, as in the test above.
    const struct {
        uint32_t Mode, Control;
    } cases[] = {{2, 0xB}, {4, 0xA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
        ASSERT_NO_FATAL_FAILURE(QueueMode(c.Mode));
        ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kMultipleQueueControl) & 0xF, c.Control);
        // The mode goes into the top three bits of each pool's register: 2 gives 0x40000000 and 4
        // gives 0x80000000. Pools 0, 15, 16 and 63 are probed because the first 16 registers are
        // in one block and the others in a second one, again indexed by the absolute pool number.
        EXPECT_EQ(Model().Peek(0x05480), c.Mode << 29);
        EXPECT_EQ(Model().Peek(0x05480 + 4 * 15), c.Mode << 29);
        EXPECT_EQ(Model().Peek(0x0EA00 + 4 * 16), c.Mode << 29);
        EXPECT_EQ(Model().Peek(0x0EA00 + 4 * 63), c.Mode << 29);
        // The next round opens the module again, so this one has to be closed first.
        CloseModule();
    }
}

TEST_F(DravoRxFilterTest, Classification_OlvanPoolsInTheAddressEntries) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvan));
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x0581C) & 0x3, 1u);
    EXPECT_NE(Model().Peek(0x02F00) & (1u << 5), 0u);
    // On this device the pool is a number in bits 18 to 21 of the address entry's high word, not a
    // bit in a separate mask.
    EXPECT_EQ(Model().Peek(RarHigh(5)) >> 18 & 0xF, 5u);
    const uint32_t entries = KopGetNumberOfRarEntries(Handle);
    // Keeps the probe of entry 5 within the table and entries - 1 from wrapping on a count of 0.
    ASSERT_GT(entries, 5u);
    // The field has four bits and there are 16 pools, so the pool number starts over at every 16th
    // entry.
    EXPECT_EQ(Model().Peek(RarHigh(entries - 1)) >> 18 & 0xF, (entries - 1) % 16);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x0581C) & 0x1, 0u);
    EXPECT_EQ(Model().Peek(0x02F00) & (1u << 5), 0u);
}

TEST_F(DravoRxFilterTest, RarEntry_WrittenAndReadBack) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoNeritDevice));
    uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(KopSetRarEntry(Handle, address, 20), KOP_SUCCESS);
    // Sets the topmost pool bit by hand. Writing the address has already set a bit in the low
    // word, so only the upper half of the returned 64-bit mask is compared.
    Model().Poke(kPoolHigh + 8 * 20, 0x80000000);
    std::array<uint8_t, 6> read{};
    uint64_t pool = 0;
    uint8_t valid = 0;
    EXPECT_EQ(KopGetRarEntry(Handle, 20, read.data(), &pool, &valid), KOP_SUCCESS);
    EXPECT_EQ(read, (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(pool >> 32, 0x80000000u);

    // Past the entries: 1, the outputs untouched.
    read.fill(0xEE);
    // Values the first read did not leave behind, so any write to an output would show.
    pool = 7;
    valid = 9;
    EXPECT_EQ(KopGetRarEntry(Handle, 200, read.data(), &pool, &valid), 1u);
    EXPECT_EQ(read[0], 0xEE);
    EXPECT_EQ(pool, 7u);
    EXPECT_EQ(valid, 9);
}

TEST_F(DravoRxFilterTest, RarEntry_OlvanPoolFromTheHighRegister) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvan));
    // Valid bit, pool 9 and the last two address bytes packed into one word. The low byte comes
    // first in the address, hence 0xEF in byte 4 and 0xBE in byte 5.
    Model().Poke(RarHigh(3), 0x80000000u | 9u << 18 | 0xBEEF);
    std::array<uint8_t, 6> read{};
    uint64_t pool = 0;
    uint8_t valid = 0;
    EXPECT_EQ(KopGetRarEntry(Handle, 3, read.data(), &pool, &valid), KOP_SUCCESS);
    // Here the result is the plain pool number 9. On Nerit the same output is a mask with one bit
    // per pool, so a caller has to know the generation to read it.
    EXPECT_EQ(pool, 9u);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(read[4], 0xEF);
    EXPECT_EQ(read[5], 0xBE);
}

TEST_F(DravoRxFilterTest, PoolGeometry_ByGeneration) {
    // In every row pools times queues per pool is 128: 64 * 2 or 16 * 8.
    const struct {
        uint16_t Device;
        uint32_t Pools, PerPool;
        uint8_t Mode;
    } cases[] = {{kDravoNeritDevice, 64, 2, 1}, {kDravoTovikDevice, 64, 2, 1}, {kDravoSarvoDevice, 64, 2, 1},
                 {kOlvan, 16, 8, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        uint32_t pools = 0, per_pool = 0;
        // 7 is not an expected mode, so an output that was never written fails the comparison.
        uint8_t mode = 7;
        EXPECT_EQ(KopGetNoOfZonqPoolsSupported(Handle, &pools, &per_pool, &mode), KOP_SUCCESS);
        EXPECT_EQ(pools, c.Pools);
        EXPECT_EQ(per_pool, c.PerPool);
        EXPECT_EQ(mode, c.Mode);
        CloseModule();
    }
}

// The address in entry 3 (pool 3, two queues per pool): a queue whose pool is met at or before the
// entry finds it; a queue whose pool comes later does not.
TEST_F(DravoRxFilterTest, CheckMacAdrForQueue_ByPool) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoNeritDevice));
    uint8_t address[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_EQ(KopSetRarEntry(Handle, address, 3), KOP_SUCCESS);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
    // With two queues per pool, queues 6 and 7 belong to pool 3, queue 0 to pool 0, queue 8 to
    // pool 4 and queue 127 to pool 63. Pools 0 and 3 do not lie beyond entry 3 and find the
    // address; pools 4 and 63 do and miss it.
    const struct {
        uint32_t Queue;
        bool Found;
    } cases[] = {{6, true}, {7, true}, {0, true}, {8, false}, {127, false}};
    for (const auto& c : cases) EXPECT_EQ(KopCheckMacAdrForQueue(Handle, address, c.Queue), c.Found) << c.Queue;
    // Differs in the last byte only, so all six bytes have to take part in the comparison.
    uint8_t other[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEF};
    EXPECT_FALSE(KopCheckMacAdrForQueue(Handle, other, 6));
    // An invalid entry does not count.
    Model().Poke(RarHigh(3), Model().Peek(RarHigh(3)) & ~0x80000000u);
    EXPECT_FALSE(KopCheckMacAdrForQueue(Handle, address, 6));
}

TEST_F(DravoRxFilterTest, CheckMacAdrForQueue_OlvanPoolEqualsQueue) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvan));
    uint8_t address[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    ASSERT_EQ(KopSetRarEntry(Handle, address, 3), KOP_SUCCESS);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
    // Classification gave entry 3 pool 3. The queue is reduced to its remainder by 8 and compared
    // with that number, so 3 and 11 match and 4 does not.
    EXPECT_TRUE(KopCheckMacAdrForQueue(Handle, address, 3));
    EXPECT_TRUE(KopCheckMacAdrForQueue(Handle, address, 11));  // 11 mod 8 queues per pool
    EXPECT_FALSE(KopCheckMacAdrForQueue(Handle, address, 4));
}

TEST_F(DravoRxFilterTest, PromiscuousMode_ByModeBits) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // Mode bits 0 and 2 together give 0x600 and mode bit 1 gives 0x100. 0x102 has the same result
    // as 2.
    const struct {
        uint32_t Mode, Bits;
    } cases[] = {{5, 0x600}, {2, 0x100}, {7, 0x700}, {0, 0}, {0x102, 0x100}};
    for (const auto& c : cases) {
        // Every round starts with all three promiscuous bits set, so a mode must clear bits as
        // well as set them. 0x2 is the store-bad-packets bit of the same register and has to
        // survive.
        Model().Poke(kFilterControl, 0x700 | 0x2);
        EXPECT_EQ(KopSetPromiscuousMode(Handle, c.Mode), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kFilterControl), c.Bits | 0x2) << c.Mode;
    }
}

TEST_F(DravoRxFilterTest, StoreBadPacket_SetsAndClearsItsBit) {
    ASSERT_NO_FATAL_FAILURE(Open(kDravoTovikDevice));
    // One of the promiscuous bits is set beforehand: both calls may change 0x2 only.
    Model().Poke(kFilterControl, 0x400);
    EXPECT_EQ(KopSetStoreBadPacket(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kFilterControl), 0x402u);
    EXPECT_EQ(KopSetStoreBadPacket(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kFilterControl), 0x400u);
}

}  // namespace dravo_txrx_filter_test
