// Receive-side scaling, interrupts and the maximum packet size of the 10G module on an opened
// function: the queue-count query by requested count, the redirection table by generation,
// the key, looped-back frames of the RSS test vectors spread by the model's hash with the hashes
// and types of the vectors, interrupt throttling and masking.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx_rss.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopos.h"
#include "koprss.h"
#include "kopstatus.h"
#include "support/dravomodule.h"
#include "support/dravosteer.h"

namespace dravo_txrx_rss_test {

constexpr uint16_t kOlvan = 0x3014;
// Both bases take a dword index counted over the whole table. kTableLow covers indices 0 to 31,
// and index 32 would land on 0x05C80, where the key begins. The upper part is therefore addressed
// as kTableHigh + 4 * n with n starting at 32, which gives 0x0EE80 for its first dword.
constexpr uint32_t kTableLow = 0x05C00, kTableHigh = 0x0EE00, kKey = 0x05C80;
constexpr uint32_t kMultipleQueueControl = 0x05818, kChecksumControl = 0x05000;

class DravoRssTest : public DravoSteerTest {
protected:
    // Stores the RSS request on the handle, where the later queue query and KopSetupRss pick it
    // up, so it has to run before them. A failing ASSERT here returns from this helper only.
    void Request(uint8_t enable, uint32_t count) {
        KOP_MULTIPLE_RX_QUEUE_CONFIGURATION config{};
        config.Enable = enable;
        config.RssQueueCount = count;
        ASSERT_EQ(KopSetMultipleRxQueueConfiguration(Handle, &config), KOP_SUCCESS);
    }
};

TEST_F(DravoRssTest, QueueQuery_ByRequestedCount) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 1));
    // A disabled configuration ignores its count, and an enabled one with count 0 asks for the
    // default, so both report 16 queues. Counts 2 and 4 are taken as they are. An explicit 3 or 16
    // gives result 1 with no queues, although 16 is what the default reports.
    const struct {
        uint8_t Enable;
        uint32_t Requested;
        uint32_t Result, Queues;
    } cases[] = {{0, 3, 0, 16}, {1, 0, 0, 16}, {1, 2, 0, 2}, {1, 4, 0, 4}, {1, 3, 1, 0}, {1, 16, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.Enable} << " " << c.Requested);
        Request(c.Enable, c.Requested);
        // The 0xDEAD fill proves that both outputs are written even when the result is 1: queues
        // must become 0 and the table size 128.
        uint32_t queues = 0xDEAD, table = 0xDEAD;
        EXPECT_EQ(_KopGetRssHwSpecs(Handle, &queues, &table), c.Result);
        EXPECT_EQ(queues, c.Queues);
        EXPECT_EQ(table, 128u);
    }
}

TEST_F(DravoRssTest, QueueQuery_OlvanHasNoQueues) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kOlvan, 1));
    uint32_t queues = 0xDEAD, table = 0;
    // Success does not imply that queues exist: this device answers KOP_SUCCESS with a count of 0,
    // so a caller has to check the count as well.
    EXPECT_EQ(_KopGetRssHwSpecs(Handle, &queues, &table), KOP_SUCCESS);
    EXPECT_EQ(queues, 0u);
}

// The query answers a request for 3 with result 1 and 0 queues, yet the set-up still succeeds and
// points every table entry at queue 0.
TEST_F(DravoRssTest, ThreeRequestedQueues_FillOneQueue) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 1));
    Request(1, 3);
    // Filling the table with ones first makes the zeros below evidence of a write rather than of
    // untouched registers.
    for (uint32_t n = 0; n < 32; ++n) Model().Poke(kTableLow + 4 * n, 0xFFFFFFFF);
    ASSERT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    for (uint32_t n = 0; n < 32; ++n) EXPECT_EQ(Model().Peek(kTableLow + 4 * n), 0u) << n;
    // Below Sarvo the table's upper dwords are not written.
    EXPECT_EQ(Model().Peek(kTableHigh + 4 * 32), 0u);
}

TEST_F(DravoRssTest, Sarvo_FillsTheUpperTableAndReadsEntriesBack) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoSarvoDevice, 1));
    Request(1, 4);
    ASSERT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    // Four one-byte entries share a dword, the lowest entry in the lowest byte, so queues 0, 1, 2,
    // 3 read as 0x03020100. Dwords 32 and 127 are the first and last of the upper part.
    EXPECT_EQ(Model().Peek(0x0EE80), 0x03020100u);
    EXPECT_EQ(Model().Peek(kTableHigh + 4 * 127), 0x03020100u);
    // Entry 6 is the byte at bits 23:16 of the second dword; its low four bits are the queue.
    Model().Poke(0x05C04, 0x00F50000);
    EXPECT_EQ(KopGetQueueFromRDTable(Handle, 6), 5);
    // Entry 7 is the top byte of the same dword, which was poked as zero, so its neighbour's 0xF5
    // must not leak into it.
    EXPECT_EQ(KopGetQueueFromRDTable(Handle, 7), 0);
}

TEST_F(DravoRssTest, Setup_WritesKeyAndSwitchesHashingOnAndOff) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 1));
    const uint64_t before = Now();
    ASSERT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    // The clock counts nanoseconds, so the set-up has to spend at least 100 ms.
    EXPECT_GE(Now() - before, 100'000'000u);
    for (uint32_t i = 0; i < 10; ++i) {
        const uint8_t* key = KopRssRandomKey.data() + 4 * i;
        // Key byte 0 goes into the lowest bits of its dword. Each byte is widened to uint32_t
        // before the shift, because a promoted int could not hold a byte of 0x80 or more shifted
        // by 24.
        EXPECT_EQ(Model().Peek(kKey + 4 * i), uint32_t{key[0]} | uint32_t{key[1]} << 8 | uint32_t{key[2]} << 16 |
                                                  uint32_t{key[3]} << 24)
            << i;
    }
    // Ten dwords hold the 40 key bytes; the one after them must stay untouched.
    EXPECT_EQ(Model().Peek(kKey + 40), 0u);
    EXPECT_EQ(Model().Peek(kMultipleQueueControl), 0x338001u);
    EXPECT_NE(Model().Peek(kChecksumControl) & (1u << 13), 0u);
    // A control already in mode 0xA keeps it.
    Model().Poke(kMultipleQueueControl, 0xA);
    ASSERT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    // Only the lowest digit differs from the 0x338001 above: the mode found in the register
    // survives while the other bits are set as before.
    EXPECT_EQ(Model().Peek(kMultipleQueueControl), 0x33800Au);

    ASSERT_EQ(KopSetupRss(Handle, 0), KOP_SUCCESS);
    // Switching off clears the whole register, including the mode 0xA that switching on preserved.
    EXPECT_EQ(Model().Peek(kMultipleQueueControl), 0u);
    EXPECT_EQ(Model().Peek(kChecksumControl) & (1u << 13), 0u);
}

// Every vector of the test table, sent looped back, lands on the queue its hash selects and reports
// the vector's hash and type.
TEST_F(DravoRssTest, TestVectors_SpreadByHashWithTheirHashesAndTypes) {
    constexpr uint32_t kQueues = 4;
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, kQueues));
    Request(1, kQueues);
    ASSERT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    std::array<uint32_t, kQueues> per_queue{};
    for (const KOP_RSS_TEST_VECTOR& v : Global_KopRssTestTable) {
        // Vector addresses are 16 bytes wide with an IPv4 address in the last four, hence the
        // offset of 12 when the ranges are copied.
        const bool v4 = v.Type == KOP_RSS_TYPE_TCP_IPV4 || v.Type == KOP_RSS_TYPE_IPV4;
        const bool tcp = v.Type == KOP_RSS_TYPE_TCP_IPV4 || v.Type == KOP_RSS_TYPE_TCP_IPV6;
        DravoFlow flow;
        flow.Source.assign(v.SourceAddress + (v4 ? 12 : 0), v.SourceAddress + 16);
        flow.Destination.assign(v.DestinationAddress + (v4 ? 12 : 0), v.DestinationAddress + 16);
        // Vectors of the plain IP types travel as UDP, and the type reported must still be the
        // plain IP one.
        flow.Protocol = tcp ? kDravoTcp : kDravoUdp;
        flow.SourcePort = v.SourcePort;
        flow.DestinationPort = v.DestinationPort;
        uint32_t status = 0;
        std::array<uint32_t, 4> descriptor{};
        const int queue = Loop(DravoFlowFrame(flow), &status, &descriptor);
        SCOPED_TRACE(testing::Message() << std::hex << "hash " << v.Hash);
        // The hash modulo 128 picks the table entry, and entry i holds queue i % 4; a hash whose
        // low seven bits are 70 goes to queue 2. This is an ASSERT because the queue indexes
        // per_queue below, where a wrong value could fall outside the array.
        ASSERT_EQ(queue, static_cast<int>(v.Hash % 128 % kQueues));
        EXPECT_EQ(descriptor[1], v.Hash);
        // The type is reported twice, in the low four bits of the first descriptor dword and in
        // bits 26:23 of the status.
        EXPECT_EQ(descriptor[0] & 0xF, v.Type);
        EXPECT_EQ(status >> 23 & 0xF, v.Type);
        EXPECT_EQ(Handle->LastRssHash, v.Hash);
        ++per_queue[static_cast<size_t>(queue)];
    }
    // Without this, a set of vectors that all hash to one queue would pass without showing any
    // spreading.
    for (uint32_t q = 0; q < kQueues; ++q) EXPECT_GT(per_queue[q], 0u) << q;
}

TEST_F(DravoRssTest, ThrottleTimer_ByVectorAndOnAnFpgaTovik) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 1));
    const struct {
        bool Fpga;
        uint32_t Vector, Interval, Register, Value;
    } cases[] = {{false, 0, 200, 0x00820, 200u << 3},
                 {false, 23, 0x1FFF, 0x00820 + 4 * 23, (0x1FFFu << 3) & 0xFFFF0FF8},
                 {false, 30, 100, 0x122A0 + 4 * 30, 100u << 3},
                 {true, 1, 200, 0x00824, (511u << 3) & 0xFFFF0FF8},
                 {true, 2, 100, 0x00828, 300u << 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Vector);
        State()->hw.mac.fpga_device = c.Fpga;
        EXPECT_EQ(KopStartInterruptThrottleTimer(Handle, c.Vector, c.Interval), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(c.Register), c.Value);
    }
}

TEST_F(DravoRssTest, Interrupts_MaskedAndUnmasked) {
    ASSERT_NO_FATAL_FAILURE(OpenSteered(kDravoTovikDevice, 1));
    // Planting a pending cause gives the masking call something to clear; otherwise the zero
    // checked at the end would prove nothing.
    Model().Poke(0x00800, 0x5);
    ASSERT_EQ(KopSetInterrupts(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Read(0x00880), 0xFFFFFFFFu);
    ASSERT_EQ(KopSetInterrupts(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Read(0x00880), 0u);
    EXPECT_EQ(Model().Peek(0x00800), 0u);  // the cause was read away
    EXPECT_EQ(Model().Peek(0x11068), 0xFFFFFu);
}

TEST_F(DravoRssTest, MaxPacketSize_ByFamily) {
    const struct {
        uint16_t Device;
        uint32_t Size;
    } cases[] = {{kOlvan, 8128}, {kDravoTovikDevice, 0x3E00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(OpenSteered(c.Device, 1));
        uint32_t size = 0;
        ASSERT_EQ(KopCalculateMaxPacketSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, c.Size);
        // The size is both returned and kept on the handle, and the two have to agree.
        EXPECT_EQ(Handle->MaxPacketSize, c.Size);
        // Each pass opens a different device on the same fixture, so the module is closed before
        // the next OpenSteered.
        CloseModule();
    }
}

}  // namespace dravo_txrx_rss_test
