// The 40G transmit and receive queues through the public API on the emulated 40G adapter: the
// start for transmit and receive (rings, buffers, host memory cache, contexts as the device reads
// them, enables, interrupt linkage), frames through MAC loopback, the ring rules, the transmit
// resource methods, LLDP skipping, 32-byte descriptors, moving receive resources, context
// descriptors, stop, reset and a release that leaves nothing in the kernel support driver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_lan_hmc.h"
#include "../adapters/module5/brak_txrx.h"
#include "devices/brak/brakhmc.h"
#include "emukopdriver.h"
#include "emuwire.h"
#include "support/brakadapter.h"

namespace braktxrx_test {

namespace {

// Drives the adapter through its public calls on an emulated device and checks each result from
// both sides: the software queue state and the contexts, registers and frame counts the device
// model holds. The fixture's helpers carry the common path: open and start the module, put the MAC
// in loopback or inject a frame on the wire, then poll a receive queue until the frame arrives.
// Time is virtual, so a frame becomes visible only after a delay has moved the clock. Settings the
// start reads, such as the resource method or the largest kernel block, must be made between open
// and start.
constexpr uint32_t kTxRxFlags = KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS;
// The host clock counts nanoseconds, so time limits are written as multiples of this.
constexpr uint64_t kMs = 1'000'000;

// A broadcast frame of `length` bytes with the given EtherType, its payload counting from `seed`.
std::vector<uint8_t> Frame(uint32_t length, uint16_t type = 0x0800, uint8_t seed = 0) {
    // length must be at least 14, since the addresses and the type are written without a check.
    // Payload bytes hold seed plus their offset from the start of the frame, modulo 256, so with
    // seed 0 the first one is 0x0E.
    std::vector<uint8_t> f(length);
    const uint8_t header[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xA0, 0xC9, 0x00, 0x00, 0x01};
    std::memcpy(f.data(), header, sizeof(header));
    f[12] = static_cast<uint8_t>(type >> 8);
    f[13] = static_cast<uint8_t>(type);
    for (uint32_t i = 14; i < length; ++i) f[i] = static_cast<uint8_t>(seed + i);
    return f;
}

// Sets bits lsb .. lsb + width - 1 of a little-endian bit string to value.
void PutBits(std::vector<uint8_t>& bytes, uint32_t lsb, uint32_t width, uint64_t value) {
    // Bits are only ORed in, so the target must start zeroed and a field cannot be written twice.
    // For lsb 89, width 13 and value 64, the one set bit is 6, which lands at bit 95: byte 11,
    // mask 0x80.
    for (uint32_t i = 0; i < width; ++i) {
        if ((value >> i) & 1) bytes[(lsb + i) / 8] |= static_cast<uint8_t>(1u << ((lsb + i) % 8));
    }
}

// Copies instead of casting because descriptor bytes in a test buffer need not be aligned for a
// 64-bit read. The value comes out in host byte order.
uint64_t Qword(const uint8_t* bytes) {
    uint64_t v = 0;
    std::memcpy(&v, bytes, 8);
    return v;
}

class BrakTxRxTest : public BrakModuleTest {
protected:
    // Opens 0:3:0.0 for transmit and receive and starts it.
    void Start(const std::string& keys = "") {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test runs
        // on with whatever state was reached.
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = kTxRxFlags}), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    }
    KopBrakQueueControl& Tx(uint32_t q) { return State()->TxControl[q]; }
    KopBrakQueueControl& Rx(uint32_t q) { return State()->RxControl[q]; }
    emu::EmuKopDriver& Kop() { return Host->host().Component<emu::EmuKopDriver>(); }
    void MacLoopback() { emu::BrakLinkSetLoopback(Model(), emu::EmuBrakLoopSource::Firmware, 1); }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // Uses EXPECT because ASSERT needs a void function. A failed read is recorded and the caller
    // still gets the vector.
    std::vector<uint8_t> Context(uint32_t kind, uint32_t queue) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(emu::BrakHmcReadContext(Model(), kind, queue, bytes));
        return bytes;
    }
    // Receives on a queue, giving the frames on the wire a little virtual time to arrive.
    uint32_t Receive(uint32_t queue, std::vector<uint8_t>& frame, uint32_t* status, void* descriptor = nullptr) {
        // Starting from the unavailable result makes the loop run at least once. At most 50 tries
        // of 10 microseconds give a frame about 500 microseconds of virtual time; any other
        // result, success or error, ends the loop at once.
        uint32_t result = KOP_RESOURCE_UNAVAILABLE;
        for (int tries = 0; tries < 50 && result == KOP_RESOURCE_UNAVAILABLE; ++tries) {
            // The buffer must be grown again on every try, because a failed try shrinks it to 0.
            // length goes in as the capacity and comes back as the frame length.
            frame.assign(emu::kEmuWireMaxFrame, 0);
            uint32_t length = static_cast<uint32_t>(frame.size());
            result = KopReceiveDataAndDescriptorOnQueue(Handle, queue, frame.data(), &length, status, descriptor);
            frame.resize(result == KOP_SUCCESS ? length : 0);
            if (result == KOP_RESOURCE_UNAVAILABLE) KopDelayMicroseconds(10);
        }
        return result;
    }
    // The frame arrives from outside, without using a transmit queue. It is not in the ring until
    // virtual time passes, so follow this with Receive or a delay.
    void Inject(const std::vector<uint8_t>& frame) {
        Host->host().Component<emu::EmuWire>().Inject(*Model().Link.Port, frame);
    }
};

// Every context bit the start writes, against the field tables: the rest of the context is 0.
TEST_F(BrakTxRxTest, Start_WritesEveryQueueContextBitExact) {
    Start();
    KopBrakFamilyState* state = State();
    ASSERT_EQ(state->TxQueueCount, 64u);
    uint16_t qset = 0;
    // The two bytes at offset 96 of the VSI data are the value the transmit context must carry in
    // bits 980 to 989.
    std::memcpy(&qset, state->MainVsi.info + 96, sizeof(qset));
    for (uint32_t q : {0u, 1u}) {
        if (q == 1) {
            ASSERT_EQ(KopSetCurrentTxQueue(Handle, 1), KOP_SUCCESS);  // the start set up queue 0 only
        }
        const std::vector<uint8_t> ctx = Context(emu::kBrakHmcTxContext, q);
        // The whole 128 bytes are compared, so a stray bit in a field not listed here fails the
        // test too.
        std::vector<uint8_t> expected(128, 0);
        auto put = [&expected](uint32_t lsb, uint32_t width, uint64_t value) { PutBits(expected, lsb, width, value); };
        put(30, 1, 1);
        // The ring address is stored in units of 128 bytes. A ring that is not 128-byte aligned
        // would lose its low 7 bits here.
        put(32, 57, Tx(q).RingPhysical / 128);
        put(161, 13, 64);
        put(980, 10, qset);
        put(28, 1, 1);
        put(29, 1, 1);
        EXPECT_EQ(ctx, expected) << q;
        EXPECT_EQ(Tx(q).DescriptorCount, 64u);
        EXPECT_TRUE(KopIsQueueEnabled(Handle, q, 1)) << q;
        // Each queue has its own 4-byte register, with the function number from bit 2 up and the
        // value 2 below it: function 1 gives 6.
        EXPECT_EQ(Model().Peek(0x104000 + 4 * q), 4u * state->Hw.pf_id + 2) << q;
    }
    const std::vector<uint8_t> rx = Context(emu::kBrakHmcRxContext, 0);
    std::vector<uint8_t> expected(32, 0);
    auto put = [&expected](uint32_t lsb, uint32_t width, uint64_t value) { PutBits(expected, lsb, width, value); };
    put(32, 57, Rx(0).RingPhysical / 128);
    put(89, 13, 64);
    put(102, 7, 76);
    put(117, 1, 1);
    put(174, 14, 15872);
    EXPECT_EQ(rx, expected);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 0));
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 1, 0));  // only receive queue 0 is set up
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 2, 1));
    // A transmit ring appears only once its queue is set up, and this test has made just 0 and 1
    // current.
    EXPECT_EQ(Tx(2).Ring, nullptr);
    EXPECT_EQ(Model().Peek(0x128000), 63u);
    EXPECT_EQ(State()->Hw.adapter_stopped, 0);
}

TEST_F(BrakTxRxTest, Start_LinksTheReceiveInterruptsAndSizesTheCache) {
    Start();
    KopBrakFamilyState* state = State();
    const uint32_t base = state->InterruptQueueBase;
    // Entry 0 names queue 1 from bit 16 up, which together with the constant gives 0x40011800 plus
    // the interrupt base.
    EXPECT_EQ(Model().Peek(0x3A000), base | 1u << 16 | 0x40001800u);
    // In the last entry the constant already has bits 16 to 26 set, so 64 << 16 adds nothing: the
    // next-queue field reads 0x7FF and names no further queue.
    EXPECT_EQ(Model().Peek(0x3A000 + 4 * 63), base | 64u << 16 | 0x47FF1800u);
    EXPECT_EQ(Model().Peek(0x347FC + 4 * base), 0x1Bu);
    EXPECT_EQ(state->Hw.hmc.hmc_obj[BRAK_HMC_LAN_FULL].size, 10240u);
    // With no limit on kernel block size the 10,240 bytes fit one direct segment. The stop test
    // lowers the limit to force the paged form.
    EXPECT_FALSE(Model().Hmc.Segments[0].Paged);
}

TEST_F(BrakTxRxTest, MacLoopback_FramesComeBackWithLengthVlanAndStatus) {
    Start();
    MacLoopback();
    struct Case {
        uint32_t Length;
        bool Vlan;
        uint16_t Tag;
    } cases[] = {{60, false, 0}, {1514, true, 0x0123}, {9000, false, 0}};
    for (const Case& c : cases) {
        // Not an IP EtherType: the patterned bytes would read as an IPv4 header with a wrong
        // checksum, which the port reports in the status.
        std::vector<uint8_t> sent = Frame(c.Length, 0x88B5, static_cast<uint8_t>(c.Length));
        // Bit 2 asks for tag insertion and the tag sits in the upper half: the 1514-byte case
        // passes 0x01230005.
        uint32_t options = 0x1 | (c.Vlan ? 0x4u | uint32_t{c.Tag} << 16 : 0u);
        ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, sent.data(), c.Length, 10, &options), KOP_SUCCESS);
        std::vector<uint8_t> got;
        uint32_t status = 0;
        uint8_t descriptor[32] = {};
        ASSERT_EQ(Receive(0, got, &status, descriptor), KOP_SUCCESS) << c.Length;
        EXPECT_EQ(status & 0xFFFF, 1u) << c.Length;
        if (c.Vlan) {
            EXPECT_EQ(status >> 16, c.Tag);
            ASSERT_EQ(got.size(), c.Length + 4);
            // The tag is inserted behind the two 6-byte addresses, so the 1514-byte frame comes
            // back as 1518 bytes with the tag still in the data.
            sent.insert(sent.begin() + 12, {0x81, 0x00, 0x01, 0x23});
        }
        EXPECT_EQ(got, sent) << c.Length;
        // The length starts at bit 38 of the second quadword. No mask is applied, so all bits
        // above the length must be 0 as well.
        EXPECT_EQ(Qword(descriptor + 8) >> 38, got.size());
    }
}

TEST_F(BrakTxRxTest, RingRules_DescriptorCountsRoundAsTheQueueNeeds) {
    Start();
    struct Case {
        bool Transmit;
        uint32_t Queue;
        uint32_t Asked;
        uint32_t Slots;
    } cases[] = {{true, 1, 40, 64}, {false, 2, 10, 10}, {false, 3, 100, 128}, {false, 4, 0, 64}};
    // The start gave none of these queues a ring, so each allocation begins from nothing. Asking
    // for 0 receive descriptors yields 64 slots, and 10 is kept as it is.
    for (const Case& c : cases) {
        if (c.Transmit) {
            ASSERT_EQ(_KopBrakAllocateTransmitResourcesPerQueue(Handle, c.Asked, c.Queue), KOP_SUCCESS);
            EXPECT_EQ(Tx(c.Queue).DescriptorCount, c.Slots);
            // Slot 63 lies beyond the 40 descriptors asked for, so this also shows that the index
            // array was sized and filled for the rounded count.
            EXPECT_EQ(Tx(c.Queue).TxBufferIndex[c.Slots - 1], KOP_TRANSMIT_BUFFER_NONE);
        } else {
            ASSERT_EQ(_KopBrakAllocateReceiveResourcesPerQueue(Handle, c.Asked, c.Queue), KOP_SUCCESS);
            EXPECT_EQ(Rx(c.Queue).DescriptorCount, c.Slots) << c.Asked;
            EXPECT_EQ(Rx(c.Queue).RxBufferCount, c.Slots) << c.Asked;
        }
    }
}

TEST_F(BrakTxRxTest, EnableQueue_AlreadyEnabledAnswersAtOnce_NeverEnabledFailsAfter21Polls) {
    Start();
    uint64_t start = Now();
    EXPECT_EQ(KopEnableQueue(Handle, 0, 1), KOP_SUCCESS);
    EXPECT_LT(Now() - start, kMs);
    // The fault is set after the start, which needs working enables, and it stays on for the rest
    // of the test.
    Model().Engine.NeverEnable = emu::EmuFaultAlways();
    ASSERT_EQ(KopDisableQueue(Handle, 5, 1), KOP_SUCCESS);
    EXPECT_FALSE(KopIsQueueEnabled(Handle, 5, 1));
    start = Now();
    EXPECT_EQ(KopEnableQueue(Handle, 5, 1), KOP_FAILED_ENABLE_QUEUE);
    // The polls are 5 ms apart: 21 of them take 105 ms, and a 22nd would reach the upper limit of
    // 110 ms.
    EXPECT_GE(Now() - start, 105 * kMs);
    EXPECT_LT(Now() - start, 110 * kMs);
    // The low 7 bits hold the absolute queue number modulo 128, with bit 31 set. With a queue base
    // of 0 this is 0x80000005.
    EXPECT_EQ(Model().Peek(0xE6500) & 0x8000007Fu, 0x80000000u | ((State()->PfQueueBase + 5) & 0x7F));
}

TEST_F(BrakTxRxTest, FreeEnabledQueue_FailsAndFreesNothing) {
    Start();
    // Making queue 2 current sets up its ring and enables it, which is the state the free must
    // refuse.
    ASSERT_EQ(KopSetCurrentTxQueue(Handle, 2), KOP_SUCCESS);
    uint8_t* ring = Tx(2).Ring;
    EXPECT_EQ(_KopBrakFreeTransmitResourcesPerQueue(Handle, 2), KOP_FAILED_DISABLE_QUEUE);
    EXPECT_EQ(Tx(2).Ring, ring);
    EXPECT_EQ(KopFreeReceiveResourcesPerQueue(Handle, 0), KOP_FAILED_DISABLE_QUEUE);
    EXPECT_NE(Rx(0).Ring, nullptr);
    // Disabling first is the required order; the same free call then succeeds and clears the ring
    // pointer.
    ASSERT_EQ(KopDisableQueue(Handle, 2, 1), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakFreeTransmitResourcesPerQueue(Handle, 2), KOP_SUCCESS);
    EXPECT_EQ(Tx(2).Ring, nullptr);
}

TEST_F(BrakTxRxTest, TransmitCount_DescriptorWriteBackCountsCleanDescriptors) {
    Start("tx_hold=held");
    uint32_t count = 0;
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    // An empty 64-slot ring reports 62, two fewer than its size. Each plain send takes one
    // descriptor, so two held frames leave 60.
    EXPECT_EQ(count, 62u);
    std::vector<uint8_t> f = Frame(64);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, f.data(), 64, nullptr), KOP_SUCCESS);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, f.data(), 64, nullptr), KOP_SUCCESS);
    // Held by the device: the walk from the software tail meets clean descriptors up to the two sent.
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 60u);
    emu::BrakEngineReleaseTransmit(Model());
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 62u);
    EXPECT_EQ(Model().Engine.FramesSent, 2u);
}

TEST_F(BrakTxRxTest, TransmitCount_HeadWriteBack) {
    ASSERT_EQ(OpenModule({.InitFlags = kTxRxFlags}), KOP_SUCCESS);
    // Must come before the start, because the start writes the write-back enable and address into
    // the queue context.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(emu::BrakHmcBits(Context(emu::kBrakHmcTxContext, 0), 160, 1), 1u);
    EXPECT_EQ(emu::BrakHmcBits(Context(emu::kBrakHmcTxContext, 0), 192, 64), Tx(0).TxHeadPhysical);
    std::vector<uint8_t> f = Frame(64);
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, f.data(), 64, 10, nullptr), KOP_SUCCESS);
    uint32_t head = 0;
    // The head word is kernel memory, so it is read and written through the copy helpers and not
    // through the pointer.
    KopKtoUMemcpy(&head, Tx(0).TxHead, 4);
    EXPECT_EQ(head, 1u);
    uint32_t count = 0;
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 62u);
    // Valid heads are 0 to 63. For anything else the call still succeeds but reports no free
    // descriptors, so a corrupt head cannot lead to overfilling the ring.
    for (uint32_t bad : {64u, 65u, 0xFFFFFFFFu}) {
        KopUtoKMemcpy(Tx(0).TxHead, &bad, 4);
        ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
        EXPECT_EQ(count, 0u) << bad;
    }
    // Method 4 is refused for receive: the supported mask is 5 (4 and 1) for transmit but only 1
    // for receive.
    EXPECT_EQ(KopSetResourceCalculationMethod(Handle, 4, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetSupportedResourceMethods(Handle, 1), 5u);
    EXPECT_EQ(KopGetSupportedResourceMethods(Handle, 0), 1u);
}

TEST_F(BrakTxRxTest, Receive_LldpFramesSkippedAtMostFivePerCall) {
    Start();
    // 0x88CC is the LLDP EtherType. Both frames are passed over within one call, which returns the
    // 100-byte frame behind them.
    for (int i = 0; i < 2; ++i) Inject(Frame(64, 0x88CC));
    Inject(Frame(100, 0x0800));
    std::vector<uint8_t> got;
    uint32_t status = 0;
    ASSERT_EQ(Receive(0, got, &status), KOP_SUCCESS);
    EXPECT_EQ(got.size(), 100u);
    for (int i = 0; i < 6; ++i) Inject(Frame(64, 0x88CC));
    Inject(Frame(70, 0x0800));
    ASSERT_EQ(Receive(0, got, &status), KOP_SUCCESS);
    EXPECT_EQ(got.size(), 64u);  // the fifth LLDP frame ends the call
    ASSERT_EQ(Receive(0, got, &status), KOP_SUCCESS);
    EXPECT_EQ(got.size(), 70u);  // the sixth was skipped by the next call
    // Skipped frames use up descriptors too: 2 + 1 + 6 + 1 = 10.
    EXPECT_EQ(Rx(0).NextToCheck, 10u);
}

TEST_F(BrakTxRxTest, Receive_EmptyRingAndResourceCount) {
    Start();
    std::vector<uint8_t> got(64);
    uint32_t length = 64;
    // Calls the API directly, since the Receive helper would keep retrying on an empty ring.
    EXPECT_EQ(KopReceiveDataOnQueue(Handle, 0, got.data(), &length, nullptr), KOP_RESOURCE_UNAVAILABLE);
    for (int i = 0; i < 3; ++i) Inject(Frame(64));
    uint32_t count = 0;
    // Counting does not wait for frames, so the clock has to move before the three can be seen.
    KopDelayMicroseconds(10);
    ASSERT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 3u);
}

TEST_F(BrakTxRxTest, LargeDescriptors_UseEveryOtherBufferAndCarryTheSecondTag) {
    Start();
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(KopGetRxDescriptorType(Handle), 1u);
    // Changing the type on a started adapter rewrites the live context: the descriptor count drops
    // from 64 to 32 and the descriptor size bit, 116, is set.
    EXPECT_EQ(emu::BrakHmcBits(Context(emu::kBrakHmcRxContext, 0), 89, 13), 32u);
    EXPECT_EQ(emu::BrakHmcBits(Context(emu::kBrakHmcRxContext, 0), 116, 1), 1u);
    for (uint32_t i = 0; i < 32; ++i) {
        uint8_t d[32];
        KopKtoUMemcpy(d, Rx(0).Ring + 32 * i, 32);
        // Descriptor i points at buffer 2 * i, so descriptor 5 uses buffer 10 and the odd buffers
        // stay idle.
        EXPECT_EQ(Qword(d), Rx(0).RxBufferPhysical[2 * i]) << i;
    }
    std::vector<uint8_t> f = Frame(80);
    // Puts an outer 0x88A8 tag with value 5 and an inner 0x8100 tag with value 7 after the
    // addresses, making 88 bytes.
    f.insert(f.begin() + 12, {0x88, 0xA8, 0x00, 0x05, 0x81, 0x00, 0x00, 0x07});
    Inject(f);
    std::vector<uint8_t> got;
    uint32_t status = 0;
    ASSERT_EQ(Receive(0, got, &status), KOP_SUCCESS);
    EXPECT_EQ(status >> 16, 7u);  // the second tag replaces the first
    EXPECT_EQ(got, f);
    EXPECT_EQ(KopSetRxDescriptorType(Handle, 2), KOP_INVALID_PARAMETER);
}

TEST_F(BrakTxRxTest, MoveReceiveResources_TargetTakesTheRingAndReceives) {
    Start();
    uint8_t* ring = Rx(0).Ring;
    ASSERT_EQ(KopDisableQueue(Handle, 0, 0), KOP_SUCCESS);
    // The target comes first and the source second. The source is disabled beforehand so that the
    // device is not using the ring while it changes owner.
    ASSERT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 5, 0), KOP_SUCCESS);
    // The same pointer shows that the ring is handed over, not copied. The source must end with
    // null pointers, or two queues would own one ring.
    EXPECT_EQ(Rx(5).Ring, ring);
    EXPECT_EQ(Rx(0).Ring, nullptr);
    EXPECT_EQ(Rx(0).RxBuffers, nullptr);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 5u);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 5, 0));
    Inject(Frame(90));
    std::vector<uint8_t> got;
    uint32_t status = 0;
    ASSERT_EQ(Receive(5, got, &status), KOP_SUCCESS);
    EXPECT_EQ(got.size(), 90u);
    // 64 is one past the highest queue number, 63, that the start linked.
    EXPECT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 64, 5), KOP_RESOURCE_ALLOCATION_FAILED);
}

// A target with a ring of its own swaps buffers with the source; the release (LeakSanitizer) and
// the kernel support driver's block list show that nothing is lost.
TEST_F(BrakTxRxTest, MoveReceiveResources_TargetWithARingLosesNothing) {
    Start();
    ASSERT_EQ(_KopBrakAllocateReceiveResourcesPerQueue(Handle, 64, 6), KOP_SUCCESS);
    const uint64_t source_buffer = Rx(0).RxBufferPhysical[0];
    ASSERT_EQ(KopDisableQueue(Handle, 0, 0), KOP_SUCCESS);
    ASSERT_EQ(KopMoveAndSetupRxResourcesToQueue(Handle, 6, 0), KOP_SUCCESS);
    EXPECT_EQ(Rx(6).RxBufferPhysical[0], source_buffer);
    EXPECT_EQ(Rx(0).Ring, nullptr);
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    // The handle is dead after the release; clearing it keeps later code from using it.
    Handle = nullptr;
    EXPECT_TRUE(Kop().Blocks().empty());
}

TEST_F(BrakTxRxTest, ContextDescriptors_SegmentationAndTunnelBitExact) {
    Start();
    MacLoopback();
    // A reference to the adapter's own context, so every assignment below is what the next
    // transmit call reads.
    KOP_TX_OFFLOAD_CONTEXT& ctx = Handle->TxOffloadContext;
    ctx = KOP_TX_OFFLOAD_CONTEXT{};
    ctx.HeaderFlags = 0x30 | 0x1;
    ctx.L2Length = 14;
    ctx.L3Length = 20;
    ctx.IsIpv4 = 1;
    ctx.L4Length = 20;
    ctx.L4Kind = 0;
    ctx.TcpSegmentSize = 500;
    ctx.PayloadLength = 1200;
    Handle->OffloadMode = 0x2000;
    // 54 is the sum of the header lengths above, 14 + 20 + 20, and the rest is the 1200-byte
    // payload to be split.
    std::vector<uint8_t> f = Frame(54 + 1200);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, f.data(), static_cast<uint32_t>(f.size()), nullptr), KOP_SUCCESS);
    uint8_t d[32];
    // Descriptors are 16 bytes, so this reads two: the context descriptor first and the data
    // descriptor it applies to second.
    KopKtoUMemcpy(d, Tx(0).Ring, 32);
    EXPECT_EQ(Qword(d), 0u);
    EXPECT_EQ(Qword(d + 8), 0x11ull | 1200ull << 30 | 500ull << 50);
    // The call changes the caller's offload mode: it keeps 0x2000 and adds 0x1 and 0x8.
    EXPECT_EQ(Handle->OffloadMode, 0x2000u | 0x1 | 0x8);
    const uint64_t data = Qword(d + 24);
    EXPECT_EQ(data & 0xF, 0xFu);  // done
    // The lengths are stored in different units: 14 / 2 = 7 from bit 16 and 20 / 4 = 5 from bit
    // 23.
    EXPECT_EQ(data & 0x3FFF0000ull, (7ull << 16) | (5ull << 23));
    EXPECT_EQ(data & 0x3000, 0x3000u);
    EXPECT_EQ(data & 0x600, 0x600u);
    EXPECT_EQ(Model().Engine.FramesSent, 3u);  // 500 + 500 + 200 bytes of payload

    ctx = KOP_TX_OFFLOAD_CONTEXT{};
    ctx.HeaderFlags = 0x800 | 0x1;
    ctx.FirstIpv4Length = 0x14;
    ctx.TunnelLength = 0x2A;
    // Drops the 0x2000 and 0x8 left from the first send, so the second context descriptor carries
    // no segmentation fields.
    Handle->OffloadMode = 0x1;
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, f.data(), 100, nullptr), KOP_SUCCESS);
    // The first send used two descriptors, so the next context descriptor is the third, at byte
    // 32.
    KopKtoUMemcpy(d, Tx(0).Ring + 32, 16);
    EXPECT_EQ(Qword(d + 8), 1u);
    // Works out to 0x417 | 0x15000 = 0x15417. The tunnel length is kept in 2-byte units from bit
    // 12: 0x2A is 42 bytes, stored as 21, and the mask would drop the low bit of an odd length.
    EXPECT_EQ(static_cast<uint32_t>(Qword(d)), ((0x14u | 3) + 0x400) | ((0x2Au << 11) & 0x7F000));
}

TEST_F(BrakTxRxTest, LoadAndBlastPackets_GoOutThroughTheTail) {
    Start();
    MacLoopback();
    std::vector<uint8_t> packets;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> f = Frame(128, 0x0800, static_cast<uint8_t>(i));
        packets.insert(packets.end(), f.begin(), f.end());
    }
    // More frames are asked for than there are packets, so the four are sent in rotation.
    uint32_t count = 10;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, packets.data(), static_cast<uint32_t>(packets.size()), 128, &count),
              KOP_SUCCESS);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(Model().Peek(0x108000), 10u);
    EXPECT_EQ(Model().Engine.FramesSent, 10u);
    const auto& tap = Model().Link.Port->Tap;
    ASSERT_GE(tap.size(), 10u);
    // Counting back from the end of the tap ignores anything captured earlier. The entry 10 from
    // the end is the first frame sent; the one 5 from the end is the sixth, and 5 modulo 4 selects
    // the second packet.
    EXPECT_EQ(tap[tap.size() - 10].Bytes, std::vector<uint8_t>(packets.begin(), packets.begin() + 128));
    EXPECT_EQ(tap[tap.size() - 5].Bytes, std::vector<uint8_t>(packets.begin() + 128 * 1, packets.begin() + 128 * 2));
    // A 64-byte buffer does not hold even one whole 128-byte packet.
    EXPECT_EQ(KopLoadPackets(Handle, 0, packets.data(), 64, 128, &count), KOP_INVALID_PARAMETER);
}

TEST_F(BrakTxRxTest, StopShutsTheCacheDownAndResetRestartsTheQueues) {
    ASSERT_EQ(OpenModule({.InitFlags = kTxRxFlags}), KOP_SUCCESS);
    Kop().LargestBlock = 9728;  // buffers and pages, but no 10,240-byte direct page: a paged cache
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    ASSERT_TRUE(Model().Hmc.Segments[0].Paged);
    ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
    // The stop also gives up the cache's object table, so the queues can run again only after it
    // has been rebuilt, which the reset below does.
    EXPECT_EQ(State()->Hw.hmc.hmc_obj, nullptr);
    EXPECT_EQ(Model().Hmc.PdInvalidations.size(), 3u);
    EXPECT_FALSE(Model().Hmc.Segments[0].Valid);
    EXPECT_EQ(State()->Hw.adapter_stopped, 1);

    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->Hw.adapter_stopped, 0);
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 1));
    EXPECT_TRUE(KopIsQueueEnabled(Handle, 0, 0));
    MacLoopback();
    std::vector<uint8_t> f = Frame(200);
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, f.data(), 200, 10, nullptr), KOP_SUCCESS);
    std::vector<uint8_t> got;
    uint32_t status = 0;
    ASSERT_EQ(Receive(0, got, &status), KOP_SUCCESS);
    EXPECT_EQ(got, f);
    // Releasing after a full stop and reset cycle shows that memory from both starts is given
    // back.
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_TRUE(Kop().Blocks().empty());
}

TEST_F(BrakTxRxTest, ConfirmedSend_TimesOutWhenTheDeviceHoldsTheDescriptor) {
    Start("tx_hold=held");
    std::vector<uint8_t> f = Frame(64);
    const uint64_t start = Now();
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, f.data(), 64, 5, nullptr), KOP_TRANSMIT_PACKET_TIMED_OUT);
    // A timeout of 5 runs out in under 1 ms of virtual time, so its unit is well below a
    // millisecond.
    EXPECT_LT(Now() - start, kMs);
    // One byte over the buffer size is refused as a bad parameter, even though the device still
    // holds the earlier descriptor.
    std::vector<uint8_t> big(BRAK_RX_BUFFER_SIZE + 1);
    EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, big.data(), static_cast<uint32_t>(big.size()), nullptr),
              KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace braktxrx_test
