// The 10G module's transmit and receive queues on an opened function: the start's rings and
// registers, allocation counts, queue selection, descriptor types, FIFO splits, the receive unit
// and moving receive resources between queues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx.h"
#include "kop.h"
#include "kopstatus.h"
#include "support/dravomodule.h"

namespace dravo_queue_test {

// Opens an emulated function for one scenario at a time, drives it through the Kop calls, and
// compares two views of the outcome: the queue records in the module's state and the register
// values the device model holds. The start comes first, because the queue calls work on the rings
// and registers it sets up. From there the scenarios free, reselect, reconfigure or move queues
// and look at both views again, including what a refused call leaves unchanged. Some registers and
// buffer bytes are written directly beforehand, so that a later value can only come from the call
// being tested.
constexpr uint32_t kTxBase = 0x06000, kRxBase = 0x01000, kQueueStride = 0x40;
constexpr uint32_t kLength = 0x08, kHead = 0x10, kTail = 0x18, kControl = 0x28;
constexpr uint32_t kEnable = 1u << 25;
constexpr uint32_t kSplit0 = 0x02100, kReceiveControl = 0x03000, kMaxFrame = 0x04268;
constexpr uint32_t kBufferBytes = 16384;
// The size field starts at bit 10, so packet buffer sizes are compared in whole kilobytes and the
// other bits of those registers are masked away.
constexpr uint32_t kTxPacketBuffer = 0x0CC00, kRxPacketBuffer = 0x03C00, kSizeField = 0xFFC00;

// Queue blocks lie 0x40 apart, so queue 2's transmit control is 0x06000 + 0x80 + 0x28 = 0x060A8.
// The receive form holds for queues below 64; the high queues have a block of their own at
// 0x0D000.
uint32_t Tx(uint32_t queue, uint32_t offset) { return kTxBase + kQueueStride * queue + offset; }
uint32_t Rx(uint32_t queue, uint32_t offset) { return kRxBase + kQueueStride * queue + offset; }

class DravoQueueTest : public DravoModuleTest {
protected:
    // A failed open returns its own status at once, so KopStartAdapter only runs on a handle whose
    // open succeeded.
    uint32_t OpenStarted(uint16_t device = kDravoTovikDevice) {
        const uint32_t status = OpenModule({.Device = device, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM});
        if (status != KOP_SUCCESS) return status;
        return KopStartAdapter(Handle);
    }
    KopDravoTxQueue& TxQueue(uint32_t queue) { return State()->tx_queues[queue].tx; }
    KopDravoRxQueue& RxQueue(uint32_t queue) { return State()->rx_queues[queue].rx; }
};

TEST_F(DravoQueueTest, Start_AllocatesAndProgramsEveryTransmitRingAndReceiveRing0) {
    for (const uint16_t device : {kDravoTovikDevice, kDravoSarvoDevice}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenStarted(device), KOP_SUCCESS);
        const uint32_t tx_queues = KopGetTxQueueCount(Handle);
        ASSERT_GT(tx_queues, 1u);
        EXPECT_EQ(TxQueue(0).DescriptorCount, 32u);
        EXPECT_EQ(TxQueue(1).DescriptorCount, 8u);
        // The length register counts bytes at 16 per descriptor: 32 descriptors give 512 and 8
        // give 128.
        EXPECT_EQ(Model().Peek(Tx(0, kLength)), 32u * 16);
        EXPECT_EQ(Model().Peek(Tx(1, kLength)), 8u * 16);
        EXPECT_EQ(Model().Peek(Tx(0, 0)), static_cast<uint32_t>(TxQueue(0).RingPhysical));
        EXPECT_EQ(TxQueue(0).Available, 32u);
        EXPECT_EQ(TxQueue(0).TailRegister, Tx(0, kTail));
        // All ones marks a slot that holds no pool buffer. Looking at the last slot shows that the
        // marking reaches the end of the ring.
        EXPECT_EQ(TxQueue(0).BufferIndexes[31], 0xFFFFFFFFu);

        const KopDravoRxQueue& rx = RxQueue(0);
        EXPECT_EQ(rx.DescriptorCount, 64u);
        EXPECT_EQ(rx.BufferCount, 64u);
        EXPECT_EQ(Model().Peek(Rx(0, kLength)), 64u * 16);
        EXPECT_EQ(Model().Peek(Rx(0, kTail)), 63u);
        EXPECT_NE(Model().Peek(Rx(0, kControl)) & kEnable, 0u);
        EXPECT_EQ(RxQueue(1).Ring, nullptr);
        // A legacy receive descriptor carries its buffer's address and nothing else.
        uint64_t descriptor[2];
        std::memcpy(descriptor, rx.Ring + 5 * 16, sizeof descriptor);
        EXPECT_EQ(descriptor[0], rx.BufferPhysical[5]);
        EXPECT_EQ(descriptor[1], 0u);
        // The low seven bits give the buffer size in kilobytes, 16384 / 1024 = 16, while the upper
        // half of the frame limit register counts bytes, 16384 + 4 = 16388.
        EXPECT_EQ(Model().Peek(kSplit0) & 0x7F, kBufferBytes / 1024);
        EXPECT_EQ(Model().Peek(kMaxFrame) >> 16, kBufferBytes + 4);
        CloseModule();
    }
}

TEST_F(DravoQueueTest, TransmitAllocation_RoundsTheCountAndRefusesACountThatRoundsToZero) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
    EXPECT_EQ(TxQueue(0).Ring, nullptr);
    // Counts round up to a multiple of eight, so 13 becomes 16. One call gives queues 0 and 2 the
    // same count, whereas the start used 32 for queue 0 and 8 for queue 1.
    EXPECT_EQ(KopAllocateTransmitResources(Handle, 13, 0), KOP_SUCCESS);
    EXPECT_EQ(TxQueue(0).DescriptorCount, 16u);
    EXPECT_EQ(TxQueue(2).DescriptorCount, 16u);
    uint32_t count = 0;
    EXPECT_EQ(KopGetTxResourceAllocationAmount(Handle, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 16u);

    ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
    // Rounding 0xFFFFFFF9 up adds 7, which wraps the 32-bit sum to zero. The failed call must
    // leave neither a ring nor a write-back word behind, and the amount query then overwrites the
    // earlier 16 with zero.
    EXPECT_EQ(KopAllocateTransmitResources(Handle, 0xFFFFFFF9, 0), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(TxQueue(0).Ring, nullptr);
    EXPECT_EQ(TxQueue(0).HeadWriteback, nullptr);
    EXPECT_EQ(KopGetTxResourceAllocationAmount(Handle, &count), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(count, 0u);
}

TEST_F(DravoQueueTest, ControlStructure_CopiesTheRecordAndRefusesTheQueueCount) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    KopDravoTxQueue tx{};
    EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, 1, &tx), KOP_SUCCESS);
    EXPECT_EQ(tx.Ring, TxQueue(1).Ring);
    EXPECT_EQ(tx.DescriptorCount, 8u);
    const uint32_t tx_count = KopGetTxQueueCount(Handle);
    EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, tx_count, &tx), 1u);
    KopDravoRxQueue rx{};
    EXPECT_EQ(KopGetRxControlStructure(Handle, &rx), KOP_SUCCESS);
    EXPECT_EQ(rx.Buffers, RxQueue(0).Buffers);
    EXPECT_EQ(KopGetRxControlStructureForQueue(Handle, KopGetRxQueueCount(Handle), &rx), 1u);
}

TEST_F(DravoQueueTest, TransmitSelection_EnablesTheQueueAndRefusesAnIndexAtTheCount) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(Tx(2, kControl)) & kEnable, 0u);
    EXPECT_EQ(KopSetCurrentTxQueue(Handle, 2), KOP_SUCCESS);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 2u);
    EXPECT_NE(Model().Peek(Tx(2, kControl)) & kEnable, 0u);

    const uint32_t count = KopGetTxQueueCount(Handle);
    EXPECT_EQ(KopSetCurrentTxQueue(Handle, count), 1u);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 2u);

    // Freed rings come back with the default allocation when their queue is selected again.
    ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopSetCurrentTxQueue(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(TxQueue(1).DescriptorCount, 8u);
    // Selecting queue 1 brings back queue 0's ring as well, each with the size the start gave it.
    EXPECT_EQ(TxQueue(0).DescriptorCount, 32u);
    EXPECT_EQ(Model().Peek(Tx(1, kLength)), 8u * 16);
}

TEST_F(DravoQueueTest, TransmitUnit_DisableClearsEveryEnabledQueue) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    // Selecting queue 3 sets its enable bit, so disabling the unit has a queue bit to clear
    // besides the global one at 0x04A80.
    ASSERT_EQ(KopSetCurrentTxQueue(Handle, 3), KOP_SUCCESS);
    ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(0x04A80) & 1, 0u);
    ASSERT_EQ(KopSetTransmitUnit(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(Tx(3, kControl)) & kEnable, 0u);
    EXPECT_EQ(Model().Peek(0x04A80) & 1, 0u);
}

TEST_F(DravoQueueTest, ReceiveSelection_ProgramsAHighQueueOnItsOwnRegisterBlock) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    ASSERT_GT(KopGetRxQueueCount(Handle), 70u);
    // Queues 16-63 keep their split-receive control inside their own register block, as the high
    // queues do inside theirs.
    for (const auto& [queue, split] :
         {std::pair{20u, 0x01514u}, std::pair{63u, 0x01FD4u}, std::pair{64u, 0x0D014u}}) {
        SCOPED_TRACE(queue);
        EXPECT_EQ(KopSetCurrentRxQueue(Handle, queue), KOP_SUCCESS);
        // The split control sits at offset 0x14 of a queue's block: queue 20 starts at 0x01000 +
        // 20 * 0x40 = 0x01500, which gives 0x01514, and queue 64 starts the high range at 0x0D000.
        EXPECT_EQ(Model().Peek(split) & 0x7F, kBufferBytes / 1024);
    }
    EXPECT_EQ(KopSetCurrentRxQueue(Handle, 70), KOP_SUCCESS);
    EXPECT_EQ(RxQueue(70).DescriptorCount, 8u);
    // High queues count from 64, so queue 70's block is 0x0D000 + 6 * 0x40 = 0x0D180 and its tail
    // register is 0x18 further on.
    EXPECT_EQ(RxQueue(70).TailRegister, 0x0D198u);
    EXPECT_EQ(Model().Peek(0x0D188), 8u * 16);
    EXPECT_EQ(Model().Peek(0x0D198), 7u);
    EXPECT_EQ(Model().Peek(0x0D194) & 0x7F, kBufferBytes / 1024);
    EXPECT_EQ(KopSetCurrentRxQueue(Handle, KopGetRxQueueCount(Handle)), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 70u);
}

TEST_F(DravoQueueTest, ReceiveDescriptorType_ReprogramsOnlyAllocatedRings) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    EXPECT_EQ(KopSetRxDescriptorType(Handle, 2), 1u);
    EXPECT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(KopGetRxDescriptorType(Handle), 1u);
    const KopDravoRxQueue& rx = RxQueue(0);
    uint64_t descriptor[2];
    std::memcpy(descriptor, rx.Ring + 3 * 16, sizeof descriptor);
    EXPECT_EQ(descriptor[0], rx.BufferPhysical[3]);
    // Type 1 carries the buffer address in both halves of the descriptor, where type 0 leaves the
    // second half zero.
    EXPECT_EQ(descriptor[1], rx.BufferPhysical[3]);
    EXPECT_EQ((Model().Peek(kSplit0) >> 25) & 7, 1u);
    EXPECT_EQ(RxQueue(1).DescriptorType, 1u);
    EXPECT_EQ(RxQueue(1).Ring, nullptr);
    // Without a ring, queue 1 only has the new type noted in its record; its length register shows
    // that no ring was programmed.
    EXPECT_EQ(Model().Peek(Rx(1, kLength)), 0u);
}

TEST_F(DravoQueueTest, FifoModes_SplitThePacketBufferAndKeepUnknownModes) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    const uint32_t tx_size = State()->tx_packet_buffer_size;
    ASSERT_EQ(_KopDravoSetTxFifoMode(Handle, 1), KOP_SUCCESS);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Model().Peek(kTxPacketBuffer + 4 * i) & kSizeField, (tx_size / 8) & kSizeField);
    ASSERT_EQ(_KopDravoSetTxFifoMode(Handle, 2), KOP_SUCCESS);
    // Mode 2 shares the space among four buffers: offset 12 is buffer 3, the last with a quarter,
    // and offset 16 is buffer 4, the first with nothing.
    EXPECT_EQ(Model().Peek(kTxPacketBuffer + 12) & kSizeField, (tx_size / 4) & kSizeField);
    EXPECT_EQ(Model().Peek(kTxPacketBuffer + 16) & kSizeField, 0u);
    EXPECT_EQ(_KopDravoSetTxFifoMode(Handle, 3), 1u);
    uint32_t mode = 0;
    _KopDravoGetTxFifoMode(Handle, &mode);
    EXPECT_EQ(mode, 2u);

    const uint32_t rx_size = State()->rx_packet_buffer_size;
    ASSERT_EQ(_KopDravoSetRxFifoMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxPacketBuffer) & kSizeField, rx_size & kSizeField);
    EXPECT_EQ(Model().Peek(kRxPacketBuffer + 4) & kSizeField, 0u);
    // The directions treat mode 3 differently. Transmit refuses it and keeps mode 2, whereas
    // receive accepts and records it but leaves mode 0's split in the registers.
    EXPECT_EQ(_KopDravoSetRxFifoMode(Handle, 3), KOP_SUCCESS);
    _KopDravoGetRxFifoMode(Handle, &mode);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(Model().Peek(kRxPacketBuffer) & kSizeField, rx_size & kSizeField);
}

TEST_F(DravoQueueTest, ResourceCalculationMethod_AcceptsHeadWritebackForTransmitOnly) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    struct Case {
        uint32_t Method;
        uint8_t Transmit;
        uint32_t Status;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {2, 1, 0}, {4, 1, 0}, {4, 0, 1}, {3, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Method * 10 + c.Transmit);
        // A refused set must leave the method in force, so it is read first: receive still reports
        // 1 after refusing 4, and transmit still reports 4 after refusing 3.
        const uint32_t before = KopGetResourceCalculationMethod(Handle, c.Transmit != 0);
        EXPECT_EQ(KopSetResourceCalculationMethod(Handle, c.Method, c.Transmit), c.Status);
        EXPECT_EQ(KopGetResourceCalculationMethod(Handle, c.Transmit != 0), c.Status == 0 ? c.Method : before);
    }
    // Methods 1, 2 and 4 are single bits, so transmit reports 1 | 2 | 4 = 7 and receive 1 | 2 = 3.
    // Method 0 is accepted too but adds no bit.
    EXPECT_EQ(KopGetSupportedResourceMethods(Handle, 1), 7u);
    EXPECT_EQ(KopGetSupportedResourceMethods(Handle, 0), 3u);

    // With head write-back the transmit ring programming hands the word's address to the device.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    // Freeing the rings makes the next selection allocate and program them again, which is when
    // the new method reaches the registers.
    ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopSetCurrentTxQueue(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(Tx(0, 0x38)), static_cast<uint32_t>(TxQueue(0).HeadWritebackPhysical) | 1);
}

TEST_F(DravoQueueTest, ReceiveUnit_EnablesTheCurrentQueueWithAFullTail) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    // The start left the tail at 63 already, so it is zeroed here to prove that enabling the
    // receive unit writes it again.
    Model().Poke(Rx(0, kTail), 0);
    ASSERT_EQ(KopDisableRxQueue(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(Rx(0, kControl)) & kEnable, 0u);
    EXPECT_EQ(KopDisableRxQueue(Handle, KopGetRxQueueCount(Handle)), 1u);
    ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Model().Peek(Rx(0, kControl)) & kEnable, 0u);
    EXPECT_EQ(Model().Peek(Rx(0, kTail)), 63u);
    EXPECT_NE(Model().Peek(kReceiveControl) & 1, 0u);
    ASSERT_EQ(KopSetReceiveUnit(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kReceiveControl) & 1, 0u);
}

TEST_F(DravoQueueTest, MoveReceiveResources_HandsQueue0sRingToTheDestination) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    uint8_t* ring = RxQueue(0).Ring;
    // This byte marks the old contents; it must read zero after the move, which hands over the
    // same ring but clears the buffers.
    RxQueue(0).Buffers[0][10] = 0x5A;
    EXPECT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 3, 0), KOP_SUCCESS);
    EXPECT_EQ(RxQueue(3).Ring, ring);
    EXPECT_EQ(RxQueue(3).Buffers[0][10], 0);
    EXPECT_EQ(RxQueue(0).Ring, nullptr);
    EXPECT_EQ(RxQueue(0).Buffers, nullptr);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 3u);
    EXPECT_EQ(Model().Peek(Rx(3, kTail)), 63u);
    // A destination that already has a ring, and a source without one.
    EXPECT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 3, 0), KOP_ADAPTER_HANDLE_INVALID);
    // Here only the source is at fault. The call before it broke both rules, since queue 0 had
    // lost its ring by then, so its status shows that an occupied destination is reported ahead of
    // an empty source.
    EXPECT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 4, 0), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(RxQueue(4).Ring, nullptr);
    // A queue without a ring moved onto itself has nothing to hand over.
    EXPECT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 5, 5), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 3u);
}

TEST_F(DravoQueueTest, Reset_EmptiesTheTransmitBufferIndexes) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    TxQueue(0).BufferIndexes[4] = 2;
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(TxQueue(0).BufferIndexes[4], 0xFFFFFFFFu);
    EXPECT_NE(TxQueue(0).Ring, nullptr);
}

TEST_F(DravoQueueTest, Counters_AddTheRegistersOfTheAskedDirections) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    // Counters accumulate on top of what the start left, so the comparison is with saved values.
    // Only transmit is asked for below, and the 9 waiting in the receive register must not be
    // added.
    const uint64_t received = State()->statistics[80];
    const uint64_t transmitted = State()->statistics[81];
    Model().Poke(0x040D4, 7);
    Model().Poke(0x040D0, 9);
    EXPECT_EQ(KopUpdateTxRxStatistics(Handle, 1, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->statistics[81], transmitted + 7);
    EXPECT_EQ(State()->statistics[80], received);
    const uint64_t crc = State()->statistics[0];
    Model().Poke(0x04000, 3);
    EXPECT_EQ(KopGetHwStatFailures(Handle), crc + 3);
}

}  // namespace dravo_queue_test
