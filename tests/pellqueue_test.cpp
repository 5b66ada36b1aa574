// Module 4's queue objects and frames: start builds the control queue pair, the CCQ, the event
// queue and the network queue pair on the emulated controller; frames go out and come back in PHY
// loopback and over a loopback plug; release and reset tear everything down.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emuwire.h"
#include "support/pellmodule.h"

namespace pellqueue_test {

// Runs the path from adapter start to frame exchange and compares the library's State() with the
// counters of the emulated port engine. A test opens a port, starts it, and switches the transmit
// and receive units on before it sends anything; frames then leave and return on queue 0 of the
// same port, so some loopback must be in place first. Keys given at open make the engine withhold
// or fail a status, completion or event, which is how the error paths are reached. The engine's
// opcode list records the control commands in the order they ran.
class PellQueueTest : public PellModuleTest {
protected:
    // The bytes count up from the seed and wrap at 256, so different seeds give different frames;
    // the first six are then overwritten with the broadcast address. With seed 1, byte 6 holds 7.
    // The length must be at least 6, or the overwrite runs past the buffer.
    std::vector<uint8_t> Frame(uint32_t length, uint8_t seed) {
        std::vector<uint8_t> frame(length);
        for (uint32_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(seed + i);
        std::memset(frame.data(), 0xFF, 6);
        return frame;
    }
    // Sends a frame and receives it back on the same port.
    void RoundTrip(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t seed) {
        std::vector<uint8_t> frame = Frame(length, seed);
        // A failed ASSERT here leaves only this helper, so the calling test carries on after it.
        ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), length, 500, nullptr), KOP_SUCCESS);
        std::vector<uint8_t> back(4096);
        // Goes in as the room in the buffer and comes back as the length received. 4096 exceeds
        // the frames sent through this helper, so a shorter size would mean lost bytes.
        uint32_t size = static_cast<uint32_t>(back.size());
        ASSERT_EQ(KopReceiveDataOnQueue(handle, 0, back.data(), &size, nullptr), KOP_SUCCESS);
        ASSERT_EQ(size, length);
        // Trimmed so that the vector comparison covers exactly the received bytes.
        back.resize(size);
        EXPECT_EQ(back, frame);
    }
    void UnitsOn(KOP_ADAPTER_HANDLE handle) {
        ASSERT_EQ(KopSetTransmitUnit(handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(handle, 1), KOP_SUCCESS);
    }
};

TEST_F(PellQueueTest, StartBuildsTheQueueObjectsInOrder) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    const emu::EmuPellPortEngine& engine = Model(0).Engine();
    EXPECT_TRUE(engine.CqpUp && engine.CeqUp && engine.QpUp);
    EXPECT_EQ(engine.QpId, 16u);
    // Four control commands in order: the CCQ, the event queue, the network completion queue, and
    // last the queue pair that relies on them. Both completion queues use opcode 3.
    EXPECT_EQ(engine.Opcodes, (std::vector<uint32_t>{3, 22, 3, 0}));
    EXPECT_EQ(engine.ReceivePosted, 30u);
    EXPECT_EQ(State()->Started, 1);
}

TEST_F(PellQueueTest, Port1UsesQueuePair18) {
    ASSERT_EQ(Open("", 1), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model(1).Engine().QpId, 18u);
    // Each port has its own engine, so starting port 1 must leave port 0's control queue pair
    // down.
    EXPECT_FALSE(Model(0).Engine().CqpUp);
}

TEST_F(PellQueueTest, StartFailures) {
    struct Case {
        const char* Keys;
        uint32_t Status;
    };
    // A status that never comes ends in a timeout, while a missing or failed completion or event
    // ends in an initialization failure. The number after @ is a position counted from 0: in the
    // command order 3, 22, 3, 0, position 1 is the event queue and position 2 the network
    // completion queue. Events are counted separately, so position 1 there is the queue pair's.
    const Case cases[] = {
        {"status_never=cqp", KOP_TIMEOUT_ERROR},
        {"status_never=ccq", KOP_TIMEOUT_ERROR},
        {"cqp_completion=missing:1@1", KOP_INITIALIZATION_FAILED},  // the CEQ's
        {"cqp_completion=failed:1@2", KOP_INITIALIZATION_FAILED},   // the network CQ's
        {"cqp_event=missing:1@1", KOP_INITIALIZATION_FAILED},  // the queue pair's
        {"cqp_event=foreign", KOP_INITIALIZATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(KopStartAdapter(Handle), c.Status);
        EXPECT_EQ(State()->Started, 0);
        Close();  // release frees what the failed start made (the sanitizer's leak check)
    }
}

TEST_F(PellQueueTest, AForeignEventFailsTheWaitWithoutBeingConsumed) {
    ASSERT_EQ(Open("cqp_event=foreign"), KOP_SUCCESS);
    EXPECT_EQ(KopStartAdapter(Handle), KOP_INITIALIZATION_FAILED);
    // A failed start leaves its queue objects in place until release, so the event queue can still
    // be read here.
    KopPellEventQueue* eq = State()->EventQueue;
    uint64_t cookie = 0;
    EXPECT_TRUE(_KopPellReadEvent(eq, &cookie));  // still there for its owner
    // The index has not moved, so neither the failed wait nor this read took the event off the
    // queue.
    EXPECT_EQ(eq->Index, 0u);
}

TEST_F(PellQueueTest, The33rdControlWqeReusesSlot0) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    // Start used four slots. The 15 rounds below add 30, and 34 wraps on a ring of 32 to producer
    // index 2. The queue pair exists from start, so each round must destroy it before creating it,
    // and the last round leaves it up.
    EXPECT_EQ(State()->CqpProducer, 4u);
    for (int i = 0; i < 15; ++i) {  // two WQEs each: 34 on one ring of 32
        ASSERT_EQ(_KopPellDestroyNicQp(Handle, 16), KOP_SUCCESS);
        ASSERT_EQ(_KopPellCreateNicQp(Handle, 16), KOP_SUCCESS) << i;
    }
    EXPECT_EQ(State()->CqpProducer, 2u);
    // The consumer has caught up with the producer, and the 34 recorded opcodes show that no
    // command was lost at the wrap.
    EXPECT_EQ(Model(0).Engine().CqpConsumer, 2u);
    EXPECT_EQ(Model(0).Engine().Opcodes.size(), 34u);
    EXPECT_TRUE(Model(0).Engine().QpUp);
}

TEST_F(PellQueueTest, FramesComeBackThroughThePhyLoopback) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    UnitsOn(Handle);
    KOP_LINK_SETTINGS settings = Handle->LinkSettings;
    settings.LoopbackMode = 2;
    ASSERT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
    // 40 frames are more than the 30 receives posted at start, so this passes only if used receive
    // buffers are posted again. Lengths run from 60 to 99 bytes.
    for (uint32_t i = 0; i < 40; ++i) RoundTrip(Handle, 60 + i, static_cast<uint8_t>(i));
    EXPECT_EQ(Model(0).Engine().FramesReceived, 40u);
    uint64_t block[19] = {};
    ASSERT_EQ(KopGetAdapterStatistics(Handle, block, sizeof(block)), KOP_SUCCESS);
    EXPECT_EQ(block[14], 40u);
    EXPECT_EQ(block[2], 40u);
}

TEST_F(PellQueueTest, FramesComeBackOverALoopbackPlug) {
    ASSERT_EQ(Open("wire=loopback"), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    UnitsOn(Handle);
    RoundTrip(Handle, 1514, 7);
}

TEST_F(PellQueueTest, AReceiveIsCutToTheBufferAndANullBufferOnlyConsumes) {
    ASSERT_EQ(Open("wire=loopback"), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    UnitsOn(Handle);
    std::vector<uint8_t> frame = Frame(3000, 1);
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 3000, 500, nullptr), KOP_SUCCESS);
    // The buffer has room for all 3000 bytes, so the cut to 2048 comes from the library's own
    // limit and not from the caller's size.
    std::vector<uint8_t> back(4096);
    uint32_t size = 4096;
    ASSERT_EQ(KopReceiveDataOnQueue(Handle, 0, back.data(), &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(size, 2048u);  // the largest frame a receive copies out
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 100, 500, nullptr), KOP_SUCCESS);
    // Now the caller's size is the smaller limit: 10 of the 100 bytes are copied.
    size = 10;
    ASSERT_EQ(KopReceiveDataOnQueue(Handle, 0, back.data(), &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 100, 500, nullptr), KOP_SUCCESS);
    // Read after the frame has arrived, so that the difference below comes from the receive call
    // alone.
    const uint32_t posted = Model(0).Engine().ReceivePosted;
    ASSERT_EQ(KopReceiveDataOnQueue(Handle, 0, nullptr, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model(0).Engine().ReceivePosted, posted + 1);  // re-posted
    // Three frames were sent and three receives made. This one finds nothing, so the cut-off parts
    // are not delivered later and the null-buffer call did use up its frame.
    EXPECT_EQ(KopReceiveDataOnQueue(Handle, 0, back.data(), &size, nullptr), KOP_INITIALIZATION_FAILED);
}

TEST_F(PellQueueTest, ATransmitThatNeverCompletesStillReleasesItsBuffer) {
    ASSERT_EQ(Open("wire=loopback nic_completion=missing"), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    UnitsOn(Handle);
    std::vector<uint8_t> frame = Frame(64, 1);
    uint32_t free_before = 0;
    ASSERT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &free_before), KOP_SUCCESS);
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 64, 500, nullptr), KOP_INITIALIZATION_FAILED);
    uint32_t free_after = 0;
    ASSERT_EQ(KopGetTransmitResourceCountOnQueue(Handle, 0, &free_after), KOP_SUCCESS);
    // The send fails, yet the free count returns to its earlier value and nothing stays pending;
    // otherwise each lost completion would cost a transmit buffer for good.
    EXPECT_EQ(free_after, free_before);
    EXPECT_EQ(State()->QueuePairs->PendingTx, 0u);
}

TEST_F(PellQueueTest, TransmitPacketsWithACountOf32SendsThe31LoadedFrames) {
    ASSERT_EQ(Open("wire=loopback"), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    UnitsOn(Handle);
    std::vector<uint8_t> frame = Frame(128, 3);
    // Asks for far more packets than can be loaded; the call lowers the count to the 32 it
    // accepted.
    uint32_t count = 0xFFFFFFFF;
    ASSERT_EQ(KopLoadPackets(Handle, 0, frame.data(), 128, 128, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 32u);
    // The count goes in as 32 and comes back as the number really sent, which the engine's own
    // counter confirms as 31.
    ASSERT_EQ(KopTransmitPackets(Handle, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ(Model(0).Engine().FramesSent, 31u);
}

TEST_F(PellQueueTest, ReleaseAndResetTearTheQueuesDown) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    // The list holds only the four start commands, so the reset begins a fresh record and starts
    // the adapter again without a further call.
    const emu::EmuPellPortEngine& engine = Model(0).Engine();
    EXPECT_EQ(engine.Opcodes, (std::vector<uint32_t>{3, 22, 3, 0}));  // made again after the teardown
    EXPECT_TRUE(engine.QpUp);
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    // The handle is gone after release and must not be used or released again.
    Handle = nullptr;
    EXPECT_FALSE(Model(0).Engine().QpUp);
    EXPECT_FALSE(Model(0).Engine().CeqUp);
    // Back to the count taken before open, so the release has returned the host mappings made
    // since then.
    EXPECT_EQ(Host->host().MappingCount(), MappingsBeforeOpen);
}

}  // namespace pellqueue_test
