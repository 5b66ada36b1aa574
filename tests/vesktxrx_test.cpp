// The first 10G family's rings and statistics on the emulated controller: ring sizes, the free
// count, frames through MAC loopback and a loopback plug, packet loading and transmission, the
// receive size, statistics in both layouts, and the packet-FIFO reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/veskmodule.h"

namespace vesktxrx_test {

// Sends frames on queue 0 and polls for their return, then compares data, ring state and counters
// with what was sent. StartUnits opens and starts the adapter before it turns on the transmit and
// receive units, and StartInLoopback adds a link reset into MAC loopback. Frames built by Frame go
// out through the public transmit calls, and WaitReady moves the virtual clock until they arrive.
// The ring-size and FIFO tests need no traffic and just open the adapter.
class VeskTxRxTest : public VeskModuleTest {
protected:
    // Opens and starts with both units on.
    void StartUnits(const std::string& keys = "") {
        ASSERT_EQ(Open(keys), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    }
    // Opens, starts and puts the MAC in loopback.
    void StartInLoopback(const std::string& keys = "") {
        StartUnits(keys);
        // Starts from the settings in force, so the reset changes the loopback mode and nothing
        // else.
        KOP_LINK_SETTINGS settings = Handle->LinkSettings;
        settings.LoopbackMode = 1;
        ASSERT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
    }
    // The first six bytes are the Ethernet broadcast address and the rest is the fill byte, so
    // length must be at least 6.
    static std::vector<uint8_t> Frame(uint32_t length, uint8_t fill) {
        std::vector<uint8_t> frame(length, fill);
        for (int i = 0; i < 6; ++i) frame[static_cast<size_t>(i)] = 0xFF;
        return frame;
    }
    // Waits on the virtual clock until `count` frames are ready (or a bounded time passed).
    uint32_t WaitReady(uint32_t count) {
        uint32_t ready = 0;
        // At most 1000 polls 10 microseconds apart, so it gives up after about 10 ms of virtual
        // time and returns the last count seen. With a count of 0 the loop is not entered and the
        // ring is not asked.
        for (int i = 0; i < 1000 && ready < count; ++i) {
            EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &ready), KOP_SUCCESS);
            if (ready < count) KopDelayMicroseconds(10);
        }
        return ready;
    }
};

TEST_F(VeskTxRxTest, RingSizesRoundUpToEightAndKeepTheFirstAllocation) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    uint32_t count = 0;
    // 100 is not a multiple of 8, so it becomes 13 * 8 = 104. The later request for 16 succeeds
    // but leaves the ring of 104 in place.
    ASSERT_EQ(KopAllocateTransmitResources(Handle, 100, 0), KOP_SUCCESS);
    ASSERT_EQ(KopGetTxResourceAllocationAmount(Handle, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 104u);
    EXPECT_EQ(State()->Tx.BufferCount, 104u);
    ASSERT_EQ(KopAllocateTransmitResources(Handle, 16, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->Tx.DescriptorCount, 104u);
    // A request for 0 descriptors takes the default of 64.
    ASSERT_EQ(KopAllocateReceiveResources(Handle, 0, 0), KOP_SUCCESS);
    ASSERT_EQ(KopGetRxResourceAllocationAmount(Handle, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 64u);
    KopVeskTxControl tx{};
    ASSERT_EQ(KopGetTxControlStructure(Handle, &tx), KOP_SUCCESS);
    EXPECT_EQ(tx.DescriptorCount, 104u);
    ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->Tx.Ring, nullptr);
    EXPECT_EQ(State()->Tx.BufferCount, 0u);
}

TEST_F(VeskTxRxTest, FramesComeBackThroughMacLoopbackAndCountInBothBlocks) {
    StartInLoopback();
    uint32_t free = 0;
    ASSERT_EQ(KopGetTransmitResourceCount(Handle, &free), KOP_SUCCESS);
    EXPECT_EQ(free, 64u);
    // Cleared before the frame goes out, so the counters below hold this one frame of 100 bytes.
    ASSERT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    const std::vector<uint8_t> sent = Frame(100, 0x3C);
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, const_cast<uint8_t*>(sent.data()), 100, 10, nullptr),
              KOP_SUCCESS);
    ASSERT_EQ(WaitReady(1), 1u);
    std::vector<uint8_t> got(200, 0);
    // size goes in as the room in the buffer, 200, and comes back as the length of the frame, 100.
    uint32_t size = 200, eop = 0;
    uint8_t descriptor[16] = {};
    ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &size, &eop, descriptor), KOP_SUCCESS);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(eop, 1u);
    EXPECT_EQ(descriptor[12] & 0x3, 0x3);
    EXPECT_EQ(std::memcmp(got.data(), sent.data(), 100), 0);
    // The first receive consumed the frame, so a second finds the ring empty.
    EXPECT_EQ(KopReceiveDataOnQueue(Handle, 0, got.data(), &size, &eop), KOP_RESOURCE_UNAVAILABLE);

    std::vector<uint8_t> stats(480);
    // The size chooses the layout: 336 bytes are 42 counters of 8 bytes, and 480 bytes are 60. The
    // same traffic stands at other indices in the longer one.
    ASSERT_EQ(KopGetAdapterStatistics(Handle, stats.data(), 336), KOP_SUCCESS);
    uint64_t generic[42];
    std::memcpy(generic, stats.data(), sizeof(generic));
    EXPECT_EQ(generic[0], 1u);    // frames received
    EXPECT_EQ(generic[8], 100u);  // bytes received
    EXPECT_EQ(generic[17], 1u);   // frames sent
    EXPECT_EQ(generic[25], 100u); // bytes sent
    ASSERT_EQ(KopGetAdapterStatistics(Handle, stats.data(), 480), KOP_SUCCESS);
    uint64_t family[60];
    std::memcpy(family, stats.data(), sizeof(family));
    EXPECT_EQ(family[0], 1u);
    EXPECT_EQ(family[26], 1u);
    EXPECT_EQ(family[42], 100u);
    // Another size is refused, but the registers are still read into the counters.
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, const_cast<uint8_t*>(sent.data()), 100, 10, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, stats.data(), 400), KOP_NOT_ENOUGH_SPACE);
    // The refused read still added the second frame to the first, as the counters add up since the
    // clear.
    EXPECT_EQ(State()->GenericStatistics[17], 2u);
}

TEST_F(VeskTxRxTest, FramesTravelTheWireThroughALoopbackPlug) {
    StartUnits("wire=loopback");
    const std::vector<uint8_t> sent = Frame(64, 0x11);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(sent.data()), 64, nullptr), KOP_SUCCESS);
    EXPECT_EQ(WaitReady(1), 1u);
    Close();
    // The send succeeds even though the wire loses the frame, so the loss shows only when
    // WaitReady runs out of time.
    StartUnits("wire=loopback wire_drop=lost");
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(sent.data()), 64, nullptr), KOP_SUCCESS);
    EXPECT_EQ(WaitReady(1), 0u);
}

TEST_F(VeskTxRxTest, ReceiveSizeZeroConsumesAndAFullRingSendsOneFewer) {
    StartInLoopback();
    const std::vector<uint8_t> sent = Frame(80, 0x22);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(sent.data()), 80, nullptr), KOP_SUCCESS);
    ASSERT_EQ(WaitReady(1), 1u);
    uint8_t buffer[16];
    // A size of 0 still takes the frame off the ring: the call succeeds and copies no bytes.
    uint32_t size = 0;
    EXPECT_EQ(KopReceiveDataOnQueue(Handle, 0, buffer, &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(WaitReady(0), 0u);

    // Loading 64 frames from data of one frame reuses the data from its start; a count of the
    // whole ring sends one fewer.
    std::vector<uint8_t> data = Frame(64, 0x5D);
    // count goes in as 64 and comes back as the 63 frames really sent.
    uint32_t count = 64;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, data.data(), 64, 64, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 63u);
    // The last byte of the fourth frame. data holds a single frame, so this byte is there only if
    // the copy started again from the beginning.
    EXPECT_EQ(State()->Tx.Buffers[3][63], 0x5D);
    EXPECT_EQ(WaitReady(63), 63u);
}

TEST_F(VeskTxRxTest, TransmitRefusesAFrameLargerThanItsBuffer) {
    StartInLoopback();
    std::vector<uint8_t> big(0x4001, 0);
    EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, big.data(), 0x4001, nullptr), KOP_INVALID_PARAMETER);
    // The refusal comes before a descriptor is taken, so the ring position has not moved.
    EXPECT_EQ(State()->Tx.NextToUse, 0u);
    big.resize(0x4000);  // a frame filling the buffer goes
    EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, big.data(), 0x4000, nullptr), KOP_SUCCESS);
    EXPECT_EQ(State()->Tx.NextToUse, 1u);
}

TEST_F(VeskTxRxTest, AResetDropsTheFramesNotYetTaken) {
    StartInLoopback();
    const std::vector<uint8_t> sent = Frame(64, 0x33);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(sent.data()), 64, nullptr), KOP_SUCCESS);
    // The frame is known to be ready before the reset, so its loss must come from the reset.
    ASSERT_EQ(WaitReady(1), 1u);
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(WaitReady(0), 0u);
    uint8_t buffer[64];
    uint32_t size = sizeof(buffer);
    EXPECT_EQ(KopReceiveDataOnQueue(Handle, 0, buffer, &size, nullptr), KOP_RESOURCE_UNAVAILABLE);
}

TEST_F(VeskTxRxTest, FifoReadsThroughPagesUpToTheLastDword) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    EXPECT_EQ(KopGetFifoSize(Handle), 0x48000u);
    const struct {
        uint32_t index;
        uint32_t status;
    } cases[] = {{0, KOP_SUCCESS}, {0x3FFF, KOP_SUCCESS}, {0x10000, KOP_SUCCESS}, {0x11FFF, KOP_SUCCESS}, {0x12000, 1}};
    // The index counts dwords: 0x48000 bytes / 4 = 0x12000, so 0x11FFF is the last one and 0x12000
    // is refused.
    for (const auto& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(KopReadFifo32(Handle, c.index, &value), c.status) << c.index;
        if (c.status == KOP_SUCCESS) {
            // The model's pattern depends on the byte offset, so a wrong page shows. Index 0x10000
            // is offset 0x40000 and reads 0x5A5E0000.
            EXPECT_EQ(value, (c.index * 4) ^ 0x5A5A0000u) << c.index;
        }
    }
    uint32_t first = 0, end = 0;
    // The end is exclusive: 0x12000 is the index refused above.
    ASSERT_EQ(KopGetFifoRange(Handle, 1, &first, &end), KOP_SUCCESS);
    EXPECT_EQ(first, 0x10000u);
    EXPECT_EQ(end, 0x12000u);
}

}  // namespace vesktxrx_test
