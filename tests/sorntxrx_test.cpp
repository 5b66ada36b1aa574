// The switch chip's queues and packets through module 6 on the emulated chip: ring set-up at a
// start after a stop, frames sent in pull and push mode coming back in switch loopback, loading and
// posting many packets, the resource counts by method, queues that will not stop, the receive
// status word, and the current-queue selection. LeakSanitizer checks the release after traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_txrx.h"
#include "emuwire.h"
#include "kopgeneric.h"
#include "support/sornmodule.h"

namespace sorntxrx_test {

constexpr uint32_t kTxq = 0x8000, kRxq = 0x4000, kStride = 0x40;

class SornTxRxTest : public SornModuleTest {
protected:
    // Opens the PF with transmit and receive, stops and starts it (the start sets up the rings)
    // and turns switch loopback on.
    void OpenStarted(const std::string& keys = "", uint32_t tx_mode = 0, uint32_t descriptors = 0) {
        ASSERT_EQ(OpenPf(keys, KOP_INIT_TXRX), KOP_SUCCESS);
        if (descriptors != 0) {
            ASSERT_EQ(KopAllocateTransmitResources(Handle, descriptors, 0), KOP_SUCCESS);
        }
        ASSERT_EQ(KopSetTxMode(Handle, tx_mode), KOP_SUCCESS);
        ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, 1, Reg(1) | 0x4), KOP_SUCCESS);
    }
    uint32_t Reg(uint32_t word) { return Model().Peek(word * 4); }
    void SetReg(uint32_t word, uint32_t value) { Model().Poke(word * 4, value); }
    emu::EmuSornDmaState& Dma() { return *Model().Dma; }

    // A non-IP frame of `size` bytes whose payload starts with `mark`.
    static std::vector<uint8_t> Frame(uint32_t size, uint8_t mark) {
        std::vector<uint8_t> f(size);
        const uint8_t head[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xB5};
        std::memcpy(f.data(), head, sizeof(head));
        for (uint32_t i = 14; i < size; ++i) f[i] = static_cast<uint8_t>(mark + i);
        return f;
    }

    // Polls the receive count (each poll of the head lets the wire's clock move) until a frame is
    // there; the count, 0 when none came.
    uint32_t WaitForFrame(uint32_t queue = 0) {
        for (int i = 0; i < 1000; ++i) {
            uint32_t count = 0;
            if (KopGetReceiveResourceCountOnQueue(Handle, queue, &count) == KOP_SUCCESS && count != 0) return count;
        }
        return 0;
    }

    void LoopOneFrame(uint32_t mode);

    KopSornTxDescriptor TxDescriptor(uint32_t queue, uint32_t index) {
        KopSornTxDescriptor d{};
        std::memcpy(&d, State()->TxQueues[queue].Ring + 16 * index, sizeof(d));
        return d;
    }
};

TEST_F(SornTxRxTest, OnlyAStartAfterAStopProgramsTheRings) {
    ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(kTxq + 2), 0u);
    EXPECT_EQ(State()->TxQueues[0].Ring, nullptr);
    ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x20C7) & 0x80, 0x80u);
    EXPECT_EQ(Reg(0x30), 0xFFFF0000u);
    EXPECT_EQ(Reg(0x37), 0xFFFF0000u);
    for (uint32_t q : {0u, 5u, 127u}) {
        SCOPED_TRACE(q);
        const KopSornTxQueue& tx = State()->TxQueues[q];
        EXPECT_EQ(tx.DescriptorCount, 32u);
        EXPECT_EQ(Reg(kTxq + kStride * q) | uint64_t{Reg(kTxq + kStride * q + 1)} << 32, tx.RingPhysical);
        EXPECT_EQ(Reg(kTxq + kStride * q + 2), 32u * 16);
        EXPECT_EQ(Reg(kTxq + kStride * q + 6), KOP_SORN_TX_ENABLE);
        EXPECT_EQ(Reg(kTxq + kStride * q + 0xC), (q << 3) | 0x50000);
        EXPECT_EQ(Reg(kTxq + kStride * q + 0xE), 1u);
    }
    // Receive queue 0 only has a ring: 128 descriptors, handed to the device up to the last.
    EXPECT_EQ(State()->RxQueues[0].DescriptorCount, 128u);
    EXPECT_EQ(Reg(kRxq + 2), 128u * 32);
    EXPECT_EQ(Reg(kRxq + 5), 127u);
    EXPECT_EQ(Reg(kRxq + 6), 0xFDu);
    EXPECT_EQ(Reg(kRxq + 7), 0x301u);
    EXPECT_EQ(Reg(kRxq + 9), 0x813Cu);
    EXPECT_EQ(Reg(kRxq + kStride + 2), 0u);
    EXPECT_EQ(Reg(0x20C3) & 0x110, 0x110u);
}

// One frame each way in pull (0) or push (1) mode, with and without a VLAN tag to insert; push
// mode never moves the tail.
void SornTxRxTest::LoopOneFrame(uint32_t mode) {
    struct Case {
        uint32_t Options;  // 0: no options word
        uint32_t Status;
    };
    const Case cases[] = {{0, 0x1}, {0x00050004, 0x50001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " options 0x" << std::hex << c.Options);
        OpenStarted("", mode);
        const uint64_t tails = Dma().TailWrites;
        std::vector<uint8_t> frame = Frame(80, 7);
        uint32_t options = c.Options;
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), 80, c.Options != 0 ? &options : nullptr),
                  KOP_SUCCESS);
        EXPECT_EQ(Dma().TailWrites - tails, mode == 1 ? 0u : 1u);
        EXPECT_EQ(Dma().Pushed, mode == 1 ? 1u : 0u);
        EXPECT_EQ(TxDescriptor(0, 0).Flags & KOP_SORN_TXD_DONE, KOP_SORN_TXD_DONE);
        ASSERT_EQ(WaitForFrame(), 1u);
        std::vector<uint8_t> got(200);
        uint32_t size = 200, status = 0;
        KopSornRxDescriptor d{};
        ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &size, &status, &d), KOP_SUCCESS);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(d.Vlan, c.Options >> 16);
        ASSERT_EQ(size, 80u);
        got.resize(size);
        EXPECT_EQ(got, frame);
        // The descriptor went back to the device: the ring's tail follows, nothing more is there.
        EXPECT_EQ(Reg(kRxq + 5), 0u);
        EXPECT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &size, &status, nullptr),
                  KOP_RESOURCE_UNAVAILABLE);
        EXPECT_EQ(State()->RxQueues[0].NextToClean, 1u);
        EXPECT_EQ(Reg(kTxq + 9), 1u);  // packets of the queue
        Close();
    }
}

TEST_F(SornTxRxTest, FramesSentInPullModeComeBackInSwitchLoopback) { LoopOneFrame(0); }

TEST_F(SornTxRxTest, FramesSentInPushModeComeBackInSwitchLoopback) { LoopOneFrame(1); }

TEST_F(SornTxRxTest, ConfirmedTransmitWaitsForTheDoneBit) {
    OpenStarted();
    std::vector<uint8_t> frame = Frame(64, 1);
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 10, nullptr), KOP_SUCCESS);
    EXPECT_EQ(State()->TxQueues[0].BufferIndexes[0], 0xFFFFFFFFu);  // its reference went back
    // A queue that does not send (disabled) times out; a wait of 0 (the slot's own) does at once.
    SetReg(kTxq + kStride + 6, 0);
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 1, frame.data(), 64, 10, nullptr),
              KOP_TRANSMIT_PACKET_TIMED_OUT);
    EXPECT_EQ(_KopSornTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 0, nullptr),
              KOP_TRANSMIT_PACKET_TIMED_OUT);
}

TEST_F(SornTxRxTest, TenLoadedFramesFillThirtyTwoDescriptorsAndAFullRingSendsOneLess) {
    OpenStarted();
    std::vector<uint8_t> frames;
    for (uint8_t i = 0; i < 10; ++i) {
        const std::vector<uint8_t> f = Frame(64, i);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    uint32_t count = 0xFFFFFFFF;
    ASSERT_EQ(KopLoadPackets(Handle, 0, frames.data(), 640, 64, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 32u);
    const KopSornTxQueue& tx = State()->TxQueues[0];
    for (uint32_t j = 0; j < 32; ++j) {
        SCOPED_TRACE(j);
        const KopSornTxDescriptor d = TxDescriptor(0, j);
        EXPECT_EQ(d.Flags, 0xE4);  // 0x64 and done: loaded, not posted
        EXPECT_EQ(d.BufferLength, 64u);
        EXPECT_EQ(d.BufferAddress, TxDescriptor(0, j % 10).BufferAddress);
        EXPECT_EQ(tx.BufferIndexes[j], tx.BufferIndexes[j % 10]);
    }
    // Frames 0 and 1 sit in four descriptors, the others in three.
    EXPECT_EQ(KopGetTransmitBuffer(Handle, tx.BufferIndexes[1])->UseCount, 4u);
    EXPECT_EQ(KopGetTransmitBuffer(Handle, tx.BufferIndexes[2])->UseCount, 3u);
    count = 32;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ(Reg(kTxq + 5), 31u);
    EXPECT_EQ(Reg(kTxq + 4), 31u);
    EXPECT_EQ(Dma().FramesSent, 31u);
    EXPECT_EQ(TxDescriptor(0, 31).Flags, 0xE4);
}

// With the head/tail count, frames sent one by one give their buffer references back as the head
// passes them, also across the ring's start: after 40 frames on 32 descriptors only the last
// frame's descriptor still holds one.
TEST_F(SornTxRxTest, HeadTailCountGivesBuffersBackAcrossTheRingsStart) {
    OpenStarted();
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 1), KOP_SUCCESS);
    std::vector<uint8_t> frame = Frame(64, 1);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), 64, nullptr), KOP_SUCCESS) << i;
    uint32_t n = 0;
    EXPECT_EQ(_KopSornGetTransmitDescriptorCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
    EXPECT_EQ(n, 31u);
    const KopSornTxQueue& tx = State()->TxQueues[0];
    uint32_t held = 0;
    for (uint32_t j = 0; j < 32; ++j) held += tx.BufferIndexes[j] != 0xFFFFFFFFu ? 1 : 0;
    EXPECT_EQ(held, 0u);
}

TEST_F(SornTxRxTest, ResourceCountsByMethod) {
    OpenStarted();
    EXPECT_EQ(KopGetSupportedResourceMethods(Handle, 1), 7u);
    EXPECT_EQ(KopGetSupportedResourceMethods(Handle, 0), 3u);
    EXPECT_EQ(KopSetResourceCalculationMethod(Handle, 4, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSetResourceCalculationMethod(Handle, 3, 1), KOP_INVALID_PARAMETER);
    struct Case {
        uint32_t Head, Tail, Cleanup, Plain, Filled;
    };
    const Case cases[] = {{5, 3, 1, 2, 1}, {3, 5, 29, 30, 29}, {0, 0, 31, 32, 31}};
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 0), KOP_SUCCESS);
    KopSornRxQueue& rx = State()->RxQueues[0];
    rx.DescriptorCount = 32;  // the receive ring read as 32 descriptors, like the transmit ring
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "head " << c.Head << " tail " << c.Tail);
        SetReg(kTxq + 4, c.Head);
        SetReg(kTxq + 5, c.Tail);
        SetReg(kRxq + 4, c.Head);
        SetReg(kRxq + 5, c.Tail);
        uint32_t n = 0;
        EXPECT_EQ(_KopSornGetTransmitDescriptorCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
        EXPECT_EQ(n, c.Cleanup);
        EXPECT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
        EXPECT_EQ(n, c.Plain);
        EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
        EXPECT_EQ(n, c.Filled);
    }
    rx.DescriptorCount = 128;
    // A head outside the ring counts nothing.
    SetReg(kTxq + 4, 40);
    uint32_t n = 7;
    EXPECT_EQ(_KopSornGetTransmitDescriptorCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
    EXPECT_EQ(n, 0u);
    // Descriptor write-back: the transmit resource count answers 0xC86A2001 without a count.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 1, 1), KOP_SUCCESS);
    n = 7;
    EXPECT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &n), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(n, 7u);
    // Head write-back: no register takes the word's address, so the device never writes it.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    EXPECT_EQ(_KopSornGetTransmitDescriptorCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
    EXPECT_EQ(n, 0u);
    // The write-back walk of the default method: a fresh ring has all but one free.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 0, 1), KOP_SUCCESS);
    EXPECT_EQ(_KopSornGetTransmitDescriptorCountOnQueue(Handle, 0, &n), KOP_SUCCESS);
    EXPECT_EQ(n, 31u);
}

TEST_F(SornTxRxTest, PushModeRefusesDescriptorIndex256) {
    OpenStarted("", 1, 264);
    ASSERT_EQ(State()->TxQueues[0].DescriptorCount, 264u);
    const uint64_t tails = Dma().TailWrites;
    std::vector<uint8_t> frame = Frame(64, 3);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), 64, nullptr), KOP_SUCCESS) << i;
    }
    EXPECT_EQ(Dma().Pushed, 256u);
    EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), 64, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Dma().Pushed, 256u);
    EXPECT_EQ(Dma().TailWrites, tails);
}

TEST_F(SornTxRxTest, DisablingAQueue) {
    OpenStarted();
    const uint64_t writes = Model().WindowWrites;
    EXPECT_EQ(KopDisableRxQueue(Handle, 1), KOP_SUCCESS);  // never enabled: nothing written
    EXPECT_EQ(Model().WindowWrites, writes);
    EXPECT_EQ(KopDisableRxQueue(Handle, 0), KOP_SUCCESS);
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 0, 0));
    EXPECT_EQ(KopDisableRxQueue(Handle, 128), KOP_INVALID_PARAMETER);
    Close();
    OpenStarted("queue_stop=never");
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(KopDisableRxQueue(Handle, 0), KOP_FAILED_DISABLE_QUEUE);
    EXPECT_GE(Host->host().NowNanoseconds() - start, 21 * 5'000'000ull);
    EXPECT_EQ(KopStopAdapter(Handle), KOP_ADAPTER_STOP_FAILED);
}

// Turning a unit off disables every queue of its direction before the unit's bit goes; turning it
// on enables the current queue, and the receive side hands that queue's ring to the device again.
TEST_F(SornTxRxTest, UnitsTurnTheirQueuesOffAndTheCurrentQueueOn) {
    OpenStarted();
    ASSERT_EQ(KopSetCurrentTxQueue(Handle, 3), KOP_SUCCESS);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 3u);
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 7), KOP_SUCCESS);
    EXPECT_EQ(KopSetTransmitUnit(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(KopSetReceiveUnit(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x20C3) & 0x11, 0u);
    for (uint32_t q : {0u, 5u, 127u}) EXPECT_FALSE(KopIsQueueEnabled(Handle, q, 1)) << q;
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 0, 0));
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 7, 0));
    // The device took every descriptor of queue 7 meanwhile.
    SetReg(kRxq + 7 * kStride + 5, 0);
    EXPECT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x20C3) & 0x11, 0x11u);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 3, 1));
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 0, 1));
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 7, 0));
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 0, 0));
    EXPECT_EQ(Reg(kRxq + 7 * kStride + 5), 127u);
}

TEST_F(SornTxRxTest, SelectingAReceiveQueueSetsItUpOnce) {
    OpenStarted();
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 7), KOP_SUCCESS);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 7u);
    EXPECT_EQ(Reg(kRxq + 7 * kStride + 2), 128u * 32);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 7, 0));
    const uint64_t writes = Model().WindowWrites;
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 7), KOP_SUCCESS);
    EXPECT_EQ(Model().WindowWrites, writes);
    EXPECT_EQ(KopSetCurrentRxQueue(Handle, 128), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopSetCurrentTxQueue(Handle, 128), KOP_INVALID_PARAMETER);
    uint32_t amount = 0;
    EXPECT_EQ(KopGetRxResourceAllocationAmount(Handle, &amount), KOP_SUCCESS);
    EXPECT_EQ(amount, 128u);
}

TEST_F(SornTxRxTest, AllocationRoundsUpAndRefusesAWrappingCount) {
    ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
    ASSERT_EQ(KopAllocateTransmitResources(Handle, 33, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->TxQueues[0].DescriptorCount, 40u);
    EXPECT_EQ(State()->TxQueues[127].BufferIndexes[39], 0xFFFFFFFFu);
    ASSERT_EQ(KopAllocateReceiveResources(Handle, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(State()->RxQueues[0].DescriptorCount, 128u);
    EXPECT_EQ(_KopSornAllocateTransmitResourcesPerQueue(Handle, 0xFFFFFFFA, 0), KOP_SUCCESS);  // has its ring
    _KopSornFreeTransmitQueue(Handle, 0);
    EXPECT_EQ(_KopSornAllocateTransmitResourcesPerQueue(Handle, 0xFFFFFFFA, 0), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(State()->TxQueues[0].Ring, nullptr);
    uint32_t count = 0;
    EXPECT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &count), KOP_RESOURCE_UNAVAILABLE);
}

TEST(SornReceiveStatusTest, StatusWordFromTheWrittenBackDescriptor) {
    struct Case {
        uint16_t Status;
        uint16_t Vlan;
        uint16_t PacketInfo;
        uint32_t Word;
    };
    const Case cases[] = {
        {0x0003, 0, 0, 0x1},  {0x1003, 0, 0, 0x41},     {0x0001, 0, 0, 0x0},       {0x0003, 5, 0, 0x50001},
        {0x4803, 0, 0, 0x21}, {0x2403, 0, 0, 0x500001}, {0x8003, 0, 2, 0x1000041},
    };
    KOP_ADAPTER_STRUCTURE record{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        KopSornRxDescriptor d{};
        d.Status = c.Status;
        d.Vlan = c.Vlan;
        d.PacketInfo = c.PacketInfo;
        d.RssHash = 0x1234;
        record.LastRssHash = 0;
        EXPECT_EQ(_KopSornReceiveStatus(&record, d), c.Word);
        EXPECT_EQ(record.LastRssHash, c.PacketInfo != 0 ? 0x1234u : 0u);
    }
}

}  // namespace sorntxrx_test
