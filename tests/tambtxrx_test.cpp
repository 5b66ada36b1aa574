// The gigabit module's transmit and receive queues on the emulated tula port opened with transmit
// and receive: the start's pool, rings and buffers, the ring registers, the counting of free and
// pending descriptors, single-descriptor transmit and receive, and the release. Descriptors the
// controller would write back are written into the rings by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_txrx.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambtxrx_test {

namespace {

// Both flags go into the opens whose rings are used below. The receive variant test leaves
// InitFlags out, since it looks at one control register and no descriptors.
constexpr uint32_t kTxRx = KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM;
constexpr uint32_t kRctl = 0x100;
constexpr uint32_t kTctl = 0x400;
constexpr uint32_t kRdbal = 0x2800;
constexpr uint32_t kRdlen = 0x2808;
constexpr uint32_t kRdh = 0x2810;
constexpr uint32_t kRdt = 0x2818;
constexpr uint32_t kTdbal = 0x3800;
constexpr uint32_t kTdlen = 0x3808;
constexpr uint32_t kTdh = 0x3810;
constexpr uint32_t kTdt = 0x3818;

// Gives each test its own emulated host and a started adapter, then lets it play the controller. A
// test writes done bits into ring memory or pokes head and tail, calls the module, and reads the
// result back from the rings, the registers or the queue records. The transmit and receive units
// are left to the tests that need them.
class TambTxRxTest : public TambModuleTest {
protected:
    // The steps depend on each other: the host carries the emulated port, the initialization
    // yields Handle, and the start creates the rings that the accessors below hand out. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        // Transmit and receive need the kernel support driver.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + std::string(kTambFunction) + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, kTxRx), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    }

    // The record is a copy, so indices and counts in it are as old as the call, while its ring
    // pointer still leads to the live descriptors. Fetch it again after anything that moves the
    // queue. EXPECT is used because ASSERT cannot return from a function with a value.
    KopTambTxQueue Tx() {
        KopTambTxQueue record{};
        EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, 0, &record), KOP_SUCCESS);
        return record;
    }
    // A copy like Tx(): next_index goes stale after a receive, but ring and buffer point at memory
    // shared with the module, so writes through them are seen by it.
    KopTambRxQueue Rx() {
        KopTambRxQueue record{};
        EXPECT_EQ(KopGetRxControlStructureForQueue(Handle, 0, &record), KOP_SUCCESS);
        return record;
    }
    uint32_t Peek(uint32_t offset) { return Model().Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) { Model().Poke(offset, value); }

    // Asks for the record on each call, so it also follows a ring that was freed and allocated
    // again.
    KopTambTxDescriptor* TxRing() { return reinterpret_cast<KopTambTxDescriptor*>(Tx().ring); }
    // Holds for the legacy descriptor layout only; the type-1 test at the end writes its own
    // write-back layout into the ring bytes.
    KopTambLegacyRxDescriptor* RxRing() { return reinterpret_cast<KopTambLegacyRxDescriptor*>(Rx().ring); }

    // Folds count and status into one number so that a table can list either in the same column,
    // as HeadTailCounting does with KOP_HARDWARE_FAILURE. A result of 0xDEAD means the call
    // succeeded without writing the count.
    uint32_t TxFree() {
        uint32_t count = 0xDEAD;
        const uint32_t status = _KopGetTransmitDescriptorCountOnQueue(Handle, 0, &count);
        return status == KOP_SUCCESS ? count : status;
    }
};

}  // namespace

TEST_F(TambTxRxTest, StartCreatesThePoolRingsAndBuffersAndProgramsTheRings) {
    EXPECT_EQ(Handle->TransmitBufferCount, 64u);
    EXPECT_EQ(Handle->TransmitBufferSize, _KopTambBufferSize());
    const KopTambTxQueue tx = Tx();
    ASSERT_NE(tx.ring, nullptr);
    EXPECT_EQ(tx.descriptor_count, 32u);
    EXPECT_EQ(tx.ring_physical % 4096, 0u);
    // The register holds the low half of the address, hence the cast to 32 bits.
    EXPECT_EQ(Peek(kTdbal), static_cast<uint32_t>(tx.ring_physical));
    // The length registers count bytes, not descriptors: 32 descriptors of 16 bytes make 512.
    EXPECT_EQ(Peek(kTdlen), 32u * 16);
    EXPECT_EQ(Peek(kTdh), 0u);
    EXPECT_EQ(Peek(kTdt), 0u);
    const KopTambRxQueue rx = Rx();
    ASSERT_NE(rx.ring, nullptr);
    EXPECT_EQ(rx.descriptor_count, 64u);
    EXPECT_EQ(rx.buffer_count, 64u);
    EXPECT_EQ(Peek(kRdbal), static_cast<uint32_t>(rx.ring_physical));
    EXPECT_EQ(Peek(kRdlen), 64u * 16);
    EXPECT_EQ(Peek(kRdh), 0u);
    // The receive tail starts on the last descriptor, 64 - 1 = 63, because the buffers are already
    // handed over. The transmit ring starts empty, with head and tail both 0.
    EXPECT_EQ(Peek(kRdt), 63u);
    // Every receive descriptor carries its own buffer.
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(RxRing()[i].address, rx.buffer_physical[i]) << i;
    // 16 KB buffers on a MAC id below 63: the size extension in RCTL.
    EXPECT_EQ(Peek(kRctl) & 0x6030020u, 0x6010020u);

    ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Peek(kTctl) & 0x2, 0u);
    // The switch moves five bits together, 15 and 4:1. The second half of the test expects all
    // five to be clear again, not just one enable bit.
    EXPECT_EQ(Peek(kRctl) & 0x801E, 0x801Eu);
    ASSERT_EQ(KopSetTransmitUnit(Handle, 0), KOP_SUCCESS);
    ASSERT_EQ(KopSetReceiveUnit(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Peek(kTctl) & 0x2, 0u);
    EXPECT_EQ(Peek(kRctl) & 0x801E, 0u);
}

TEST_F(TambTxRxTest, AskedDescriptorCountsRiseToAMultipleOfEight) {
    // The start has already made a ring of 32 and a pool, so both are released before another size
    // is asked for. The null pointers show that the release also resets the records.
    ASSERT_EQ(KopFreeTransmitResources(Handle), KOP_SUCCESS);
    EXPECT_EQ(Tx().ring, nullptr);
    EXPECT_EQ(Handle->TransmitBuffers, nullptr);
    // 100 is not a multiple of 8 and rises to 13 * 8 = 104. The amount read back below is the
    // rounded count, not the one asked for.
    ASSERT_EQ(KopAllocateTransmitResources(Handle, 100, 0), KOP_SUCCESS);
    EXPECT_EQ(Tx().descriptor_count, 104u);
    uint32_t amount = 0;
    ASSERT_EQ(KopGetTxResourceAllocationAmount(Handle, &amount), KOP_SUCCESS);
    EXPECT_EQ(amount, 104u);
}

TEST_F(TambTxRxTest, WriteBackCountOnAFullRingOfDoneDescriptors) {
    // The last argument picks the side, 1 for transmit and 0 for receive. Method 1 judges
    // descriptors by their contents in the ring and not by the head register.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 1, 1), KOP_SUCCESS);
    EXPECT_EQ(TxFree(), 31u);  // an all-zero ring counts as free
    // Stands in for the controller's write-back: status bit 0 is the done mark. With all 32 done
    // the answer is still 31, as one descriptor is held back.
    for (uint32_t i = 0; i < 32; ++i) TxRing()[i] = {0x1000u + i, 0x0B00003C, 1};
    EXPECT_EQ(TxFree(), 31u);
    TxRing()[5].status = 0;  // the walk from descriptor 0 stops at the first not done
    // Descriptors 0 to 4 are done, which makes five, less the one held back gives 4. The done ones
    // from 6 to 31 lie behind the stop and do not count.
    EXPECT_EQ(TxFree(), 4u);
    EXPECT_EQ(KopSetResourceCalculationMethod(Handle, 4, 1), KOP_INVALID_PARAMETER);  // MAC id below 63
}

TEST_F(TambTxRxTest, HeadTailCounting) {
    // Method 2 works from head and tail alone, so it has to be chosen for both sides before the
    // table pokes those registers.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 0), KOP_SUCCESS);
    struct Case {
        const char* Name;
        uint32_t Head, Tail, Free, Pending;
    };
    // Transmit free is 31 less the distance from head to tail modulo 32: head 9, tail 5 gives 31 -
    // 28 = 3. Receive pending is head less tail modulo 64: head 5, tail 9 gives 60. Equal indices
    // mean an empty transmit ring but 64 pending on receive. Indices 40 and 32 lie outside the 32
    // transmit descriptors yet inside the 64 receive ones, so only the transmit count fails.
    const Case cases[] = {
        {"head = tail", 5, 5, 31, 64},
        {"head past tail", 9, 5, 3, 4},
        {"head before tail", 5, 9, 27, 60},
        {"tail outside the transmit ring", 0, 40, KOP_HARDWARE_FAILURE, 24},
        {"head outside the transmit ring", 32, 0, KOP_HARDWARE_FAILURE, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Poke(kTdh, c.Head);
        Poke(kTdt, c.Tail);
        Poke(kRdh, c.Head);
        Poke(kRdt, c.Tail);
        EXPECT_EQ(TxFree(), c.Free);
        uint32_t pending = 0;
        ASSERT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &pending), KOP_SUCCESS);
        EXPECT_EQ(pending, c.Pending);
    }
}

TEST_F(TambTxRxTest, FewFreeDescriptorsAcceptOnlyTheEndOfAPacket) {
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 1), KOP_SUCCESS);
    std::array<uint8_t, 60> frame{};
    // A flags word of 0 leaves out the end of packet, while a null flags pointer counts as a
    // complete packet. The call below relies on that difference.
    uint32_t middle = 0;  // no end of packet
    struct Case {
        const char* Name;
        uint32_t Head;  // tail 0: head - 1 free
        bool End;
        uint32_t Status;
    };
    // With tail 0 and head 4, 28 descriptors are in use and 31 - 28 = 3 are free. Three are enough
    // for the end of a packet, but a middle piece needs a fourth; with two free, both are refused.
    const Case cases[] = {
        {"2 free, end of packet", 3, true, KOP_RESOURCE_UNAVAILABLE},
        {"2 free, middle", 3, false, KOP_RESOURCE_UNAVAILABLE},
        {"3 free, middle", 4, false, KOP_RESOURCE_UNAVAILABLE},
        {"3 free, end of packet", 4, true, KOP_SUCCESS},
        {"4 free, middle", 5, false, KOP_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Puts the queue back to tail 0, since an accepted row leaves it at 1 and would shift the
        // next row's free count. The head is poked after the setup so that the row's value is the
        // one counted.
        ASSERT_EQ(KopSetTransmitUnit(Handle, 0), KOP_SUCCESS);
        _KopTambSetupTransmitStructuresPerQueue(Handle, &State()->tx_queues[0].tx, 0);
        Poke(kTdh, c.Head);
        EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), frame.size(), c.End ? nullptr : &middle),
                  c.Status);
        // A refused frame must leave the tail where it was, or the controller would be told of a
        // descriptor that was not filled.
        EXPECT_EQ(Peek(kTdt), c.Status == KOP_SUCCESS ? 1u : 0u);
    }
}

TEST_F(TambTxRxTest, TransmitLengthsOutsideAPoolBufferAreRefused) {
    // One byte larger than a pool buffer, so that the oversized length is still backed by real
    // memory.
    std::vector<uint8_t> frame(_KopTambBufferSize() + 1, 0x5A);
    const uint32_t before = _KopCountFreeTransmitBuffers(Handle);
    for (const uint32_t size : {0u, _KopTambBufferSize() + 1}) {
        EXPECT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), size, nullptr), KOP_INVALID_PARAMETER) << size;
    }
    // The refusal has to come without a buffer staying taken from the pool; otherwise repeated bad
    // calls would drain it.
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), before);
    EXPECT_EQ(Peek(kTdt), 0u);
}

TEST_F(TambTxRxTest, ASentDescriptorCarriesThePoolBufferWithTheFrame) {
    std::array<uint8_t, 64> frame{};
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
    // The upper half, 0x0064, is the tag 100 and turns up again in the upper half of the
    // descriptor's status. The frame length 64 goes into the low bits of the command.
    uint32_t flags = 0x00640005;  // end of packet, VLAN 100
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), frame.size(), &flags), KOP_SUCCESS);
    const KopTambTxDescriptor sent = TxRing()[0];
    EXPECT_EQ(sent.command, 0x4B000000u | 64);
    EXPECT_EQ(sent.status, 0x00640000u);
    // buffer_index ties a descriptor to its pool entry. The range check is fatal because the value
    // is used as an array index right after it.
    const uint32_t index = Tx().buffer_index[0];
    ASSERT_LT(index, Handle->TransmitBufferCount);
    EXPECT_EQ(sent.address, Handle->TransmitBuffers[index].PhysicalAddress);
    EXPECT_EQ(std::memcmp(Handle->TransmitBuffers[index].Address, frame.data(), frame.size()), 0);
    EXPECT_EQ(Peek(kTdt), 1u);
}

TEST_F(TambTxRxTest, AResetGivesEveryPoolBufferBack) {
    std::array<uint8_t, 60> frame{};
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), frame.size(), nullptr), KOP_SUCCESS);
    // The transmit unit is off, so the frame does not complete and its buffer stays in use: 64 - 1
    // = 63. The reset has to return it and also clear the slot that refers to it.
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), 63u);
    ASSERT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    EXPECT_EQ(_KopCountFreeTransmitBuffers(Handle), 64u);
    EXPECT_EQ(Tx().buffer_index[0], KOP_TRANSMIT_BUFFER_NONE);
}

TEST_F(TambTxRxTest, AConfirmationThatNeverCompletesTimesOut) {
    std::array<uint8_t, 60> frame{};
    // Zero polls through the slot; the dispatcher turns a zero time-out into its default.
    EXPECT_EQ(Handle->Functions.TransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), frame.size(), 0, nullptr),
              KOP_TRANSMIT_PACKET_TIMED_OUT);
    // The wait is measured on the emulated host's clock. A time-out of 10 must last at least
    // 10'000 ns, that is, 10 microseconds.
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), frame.size(), 10, nullptr),
              KOP_TRANSMIT_PACKET_TIMED_OUT);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 10'000u);
}

TEST_F(TambTxRxTest, ReceiveTakesTheDoneDescriptorAndGivesItBack) {
    const KopTambRxQueue rx = Rx();
    // Fills 100 bytes although the descriptors below report 60, so a copy that ignored the
    // reported length would show in the output.
    for (uint32_t i = 0; i < 100; ++i) rx.buffer[0][i] = static_cast<uint8_t>(0xA0 + i);
    struct Case {
        const char* Name;
        uint8_t Status, Errors;
        uint32_t Asked, Length, Status2, Info;
    };
    // On success the length becomes the smaller of the asked size and 60; when nothing is done it
    // stays as asked. Info bit 0 marks the end of the packet, and errors 0x81 add 0x82 to it. Tag
    // 7 is in each row's descriptor but reaches the upper half of the word only when status bit 3
    // is set.
    const Case cases[] = {
        {"not done", 0x02, 0, 100, 100, KOP_RESOURCE_UNAVAILABLE, 0},
        {"whole packet", 0x03, 0, 100, 60, KOP_SUCCESS, 1},
        {"shorter buffer", 0x03, 0, 20, 20, KOP_SUCCESS, 1},
        {"length 0: no copy", 0x03, 0, 0, 0, KOP_SUCCESS, 1},
        {"error bit 3 has no information bit", 0x03, 0x08, 100, 60, KOP_SUCCESS, 1},
        {"error bits 0 and 7", 0x03, 0x81, 100, 60, KOP_SUCCESS, 0x83},
        {"VLAN tag", 0x0B, 0, 100, 60, KOP_SUCCESS, 0x00070001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rewinds software index and tail to the state after the start, so each row works on
        // descriptor 0 whatever the row before it consumed.
        State()->rx_queues[0].rx.next_index = 0;
        Poke(kRdt, 63);
        RxRing()[0] = {rx.buffer_physical[0], 60, 0, c.Status, c.Errors, 7};
        std::array<uint8_t, 100> got{};
        uint32_t length = c.Asked;
        uint32_t info = 0;
        ASSERT_EQ(KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &info), c.Status2);
        EXPECT_EQ(length, c.Length);
        const uint32_t copied = c.Status2 == KOP_SUCCESS ? c.Length : 0;
        // Checks the untouched rest as well: bytes past the copied length must still be 0.
        for (uint32_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], i < copied ? rx.buffer[0][i] : 0) << i;
        }
        if (c.Status2 != KOP_SUCCESS) {
            EXPECT_EQ(Rx().next_index, 0u);
            continue;
        }
        EXPECT_EQ(info, c.Info);
        // Handed back: status cleared, the buffer kept, the tail on it, the next one looked at.
        EXPECT_EQ(RxRing()[0].status, 0);
        EXPECT_EQ(RxRing()[0].address, rx.buffer_physical[0]);
        EXPECT_EQ(Peek(kRdt), 0u);
        EXPECT_EQ(Rx().next_index, 1u);
    }
}

TEST_F(TambTxRxTest, QueuesOutsideTheCountAreRefused) {
    // Queues are numbered from 0, so the count itself is the first index out of range.
    const uint32_t count = KopGetTxQueueCount(Handle);
    KopTambTxQueue record{};
    EXPECT_EQ(KopGetTxControlStructureForQueue(Handle, count, &record), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopSetCurrentTxQueue(Handle, count), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetCurrentTxHwBuffer(Handle, count), nullptr);
    EXPECT_EQ(KopSetTxDescriptorType(Handle, 1), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);  // MAC id below 20
}

}  // namespace tambtxrx_test

namespace tambtxrx_test {

namespace {

// Frames come back through the MAC loopback (RCTL bits 7:6 = 01) with both units on.
class TambTxRxLoopTest : public TambTxRxTest {
protected:
    void SetUp() override {
        // The base comes first because it yields Handle. The loopback bits go in last, by read and
        // modify, so that the receive bits just switched on in the same register survive.
        TambTxRxTest::SetUp();
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        Poke(kRctl, (Peek(kRctl) & ~0xC0u) | 0x40);
    }

    // Packet i of `count`, `size` bytes each: broadcast, then bytes that tell the packets apart.
    static std::vector<uint8_t> Packets(uint32_t count, uint32_t size) {
        std::vector<uint8_t> bytes(count * size);
        for (uint32_t p = 0; p < count; ++p) {
            // The bytes wrap at 256. Byte 6 is 6 in packet 0 and 37 + 6 = 43 in packet 1, so a
            // frame returned out of turn fails the comparison.
            for (uint32_t i = 0; i < size; ++i) bytes[p * size + i] = i < 6 ? 0xFF : static_cast<uint8_t>(p * 37 + i);
        }
        return bytes;
    }

    // The next received frame, empty when none is pending.
    std::vector<uint8_t> Receive() {
        std::vector<uint8_t> frame(2048);
        uint32_t length = static_cast<uint32_t>(frame.size());
        uint32_t info = 0;
        // Any failure gives an empty frame, which callers read as nothing pending. The frames sent
        // here fit one descriptor, so the end-of-packet bit is expected on each.
        if (KopReceiveDataOnQueue(Handle, 0, frame.data(), &length, &info) != KOP_SUCCESS) return {};
        EXPECT_EQ(info & 1, 1u);
        frame.resize(length);
        return frame;
    }
};

}  // namespace

TEST_F(TambTxRxLoopTest, LoadedPacketsReuseTheirBuffersAndComeBackInTurn) {
    constexpr uint32_t kSize = 64;
    std::vector<uint8_t> packets = Packets(3, kSize);
    // More descriptors than packets: the three packets repeat over eight. Packet 0 takes
    // descriptors 0, 3 and 6, packet 1 takes 1, 4 and 7, and packet 2 takes 2 and 5, which gives
    // the use counts 3, 3 and 2.
    uint32_t count = 8;
    ASSERT_EQ(KopLoadPackets(Handle, 0, packets.data(), packets.size(), kSize, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 8u);
    const KopTambTxQueue tx = Tx();
    for (uint32_t d = 0; d < 8; ++d) EXPECT_EQ(tx.buffer_index[d], tx.buffer_index[d % 3]) << d;
    const uint32_t uses[3] = {3, 3, 2};
    for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(Handle->TransmitBuffers[tx.buffer_index[p]].UseCount, uses[p]) << p;
    EXPECT_EQ(Peek(kTdt), 0u);  // staged, not sent

    // A null packet pointer with zero sizes sends what was loaded before; count goes in as 8 and
    // moves the tail by as many.
    ASSERT_EQ(KopTransmitPackets(Handle, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(Peek(kTdt), 8u);
    for (uint32_t d = 0; d < 8; ++d) {
        SCOPED_TRACE(d);
        const std::vector<uint8_t> frame = Receive();
        const auto* sent = packets.data() + (d % 3) * kSize;
        ASSERT_EQ(frame.size(), kSize);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), sent));
    }
    EXPECT_TRUE(Receive().empty());
}

TEST_F(TambTxRxLoopTest, AskingForTheWholeRingSendsOneFewer) {
    constexpr uint32_t kSize = 60;
    std::vector<uint8_t> packets = Packets(2, kSize);
    // The largest count asks for as much as the ring takes. That is 31 of 32, since a 32nd would
    // bring the tail back onto the head and make the full ring look empty.
    uint32_t count = 0xFFFFFFFF;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, packets.data(), packets.size(), kSize, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 31u);
    EXPECT_EQ(Peek(kTdt), 31u);
    uint32_t pending = 0;
    ASSERT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &pending), KOP_SUCCESS);
    EXPECT_EQ(pending, 31u);
    for (uint32_t d = 0; d < 31; ++d) {
        const std::vector<uint8_t> frame = Receive();
        ASSERT_EQ(frame.size(), kSize) << d;
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), packets.data() + (d % 2) * kSize)) << d;
    }
}

TEST_F(TambTxRxLoopTest, SingleFramesComeBackWithAndWithoutConfirmation) {
    std::vector<uint8_t> frames = Packets(2, 100);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frames.data(), 100, nullptr), KOP_SUCCESS);
    // Unlike the plain send before it, this call waits for completion, so descriptor 1 has already
    // released its buffer when it returns.
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frames.data() + 100, 100, 10, nullptr), KOP_SUCCESS);
    // The confirmation gave its buffer back.
    EXPECT_EQ(Tx().buffer_index[1], KOP_TRANSMIT_BUFFER_NONE);
    for (uint32_t f = 0; f < 2; ++f) {
        const std::vector<uint8_t> frame = Receive();
        ASSERT_EQ(frame.size(), 100u) << f;
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), frames.data() + f * 100)) << f;
    }
}

}  // namespace tambtxrx_test

namespace tambtxrx_test {

// One device ID has the receive unit switch clear bit 12 of 0x2814, on and off alike; the others
// leave the register alone.
TEST_F(TambModuleTest, TheReceiveVariantClearsBit12OfItsControlRegister) {
    for (const char* device : {"0x0A82", "0x0A05"}) {
        SCOPED_TRACE(device);
        std::string function = kTambFunction;
        // Relies on the default function line containing this device ID; without it the replace
        // would throw.
        function.replace(function.find("0x0A04"), 6, device);
        ASSERT_EQ(OpenModule({.Function = function}), KOP_SUCCESS);
        const bool variant = std::string(device) == "0x0A82";
        for (const uint8_t enable : {1, 0}) {
            // Set anew before each switch, or the second pass would find bit 12 already cleared by
            // the first. Bit 0 shows that the rest of the register is kept.
            Model().Poke(0x2814, 0x1001);
            ASSERT_EQ(KopSetReceiveUnit(Handle, enable), KOP_SUCCESS);
            EXPECT_EQ(Model().Peek(0x2814), variant ? 0x0001u : 0x1001u);
        }
        CloseModule();
    }
}

// A sent data descriptor leaves the controller its status field: bits 3:0 on MAC id 31 and the ids
// above 51 (their bit 4 asks for a transmit timestamp), bits 7:0 on every other id.
TEST_F(TambModuleTest, ASentDescriptorClearsTheStatusBitsOfItsMacId) {
    struct Case {
        uint16_t Device;
        uint32_t Kept;  // of a caller's status byte 0xFF
    };
    for (const Case& c : {Case{0x0A04, 0x00},    // MAC id 7
                          Case{0x0A10, 0xF0},    // 31
                          Case{0x0A12, 0x00},    // 40
                          Case{0x0A13, 0x00},    // 50
                          Case{0x0A14, 0x00},    // 51
                          Case{0x0A15, 0xF0}}) {  // 52
        SCOPED_TRACE(c.Device);
        ASSERT_EQ(OpenModule({.InitFlags = kTxRx, .Function = TambFunctionOf(c.Device), .Driver = true}),
                  KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        std::array<uint8_t, 60> frame{};
        // The low status byte 0xFF shows which bits are cleared: 0xF0 remains when bits 3:0 go,
        // 0x00 when bits 7:0 go. Bits 11:8 and the tag above them must pass through, and the
        // module adds the length 60 to the command.
        KopTambTxDescriptor descriptor{0, 0x0B000000, 0x00640FFF};
        ASSERT_EQ(KopTransmitDataAndDescriptorOnQueue(Handle, 0, frame.data(), frame.size(), nullptr, &descriptor),
                  KOP_SUCCESS);
        KopTambTxQueue record{};
        ASSERT_EQ(KopGetTxControlStructureForQueue(Handle, 0, &record), KOP_SUCCESS);
        const KopTambTxDescriptor sent = reinterpret_cast<KopTambTxDescriptor*>(record.ring)[0];
        EXPECT_EQ(sent.status, 0x00640F00u | c.Kept);
        EXPECT_EQ(sent.command, 0x0B000000u | 60);
        CloseModule();
    }
}

// The information word of a received type-1 descriptor carries the packet type: from dword 0 on
// the chipset-LAN ids (52-62), from dword 2 on MAC id 64 (its bits 13:12 of dword 0 pick the
// tunnelled form), nothing on the ids between and around.
TEST_F(TambModuleTest, TheReceivePacketTypeFollowsTheMacId) {
    // All four are bits of dword 2, the status and error word. The first value combines done and
    // end of packet, without which a row would not be received as a whole packet.
    constexpr uint32_t kDoneEop = 0x3, kType = 1u << 17, kIpv6 = 1u << 27, kOther = 1u << 28;
    struct Case {
        uint16_t Device;
        uint32_t PacketInfo, StatusErrors, Info;
    };
    // On 52 to 62, bit 24 of dword 0 opens the decode and bits 30:29 choose 0x1000, 0x2000 or
    // 0x4000. On 64, bit 17 of dword 2 opens it, bits 27 and 28 choose among the same three, and
    // the tunnelled form sits four bits higher. For example, 0x40011 is the tunnelled third type
    // 0x40000, error bit 0x10 and end of packet 0x1.
    const Case cases[] = {
        {0x0A14, 1u << 24, kDoneEop, 0x1},                  // 51: no decode
        {0x0A15, 1u << 24, kDoneEop, 0x1001},               // 52: bits 30:29 clear
        {0x0A15, (1u << 24) | (1u << 29), kDoneEop, 0x2001},
        {0x0A15, (1u << 24) | (1u << 30), kDoneEop, 0x4001},
        {0x0A15, 1u << 29, kDoneEop, 0x1},                  // bit 24 clear
        {0x0A15, (1u << 24) | 0x1000, kDoneEop | kType, 0x1001},  // the tunnelled form is 64's alone
        {0x0A19, 1u << 24, kDoneEop, 0x1001},               // 57 (56 is left out)
        {0x0A1E, 1u << 24, kDoneEop, 0x1001},               // 62
        {0x0A1F, 1u << 24, kDoneEop, 0x1},                  // 63: no decode
        {0x0A20, 0x1000, kDoneEop | kType, 0x10001},        // 64, tunnelled
        {0x0A20, 0x2000, kDoneEop | kType | kIpv6, 0x20001},
        {0x0A20, 0x1000, kDoneEop | kType | kOther, 0x40011},  // bit 28 is an error bit too
        {0x0A20, 0x1000, kDoneEop, 0x1},                    // no type bit
        {0x0A20, 0x0001, kDoneEop | kType, 0x1001},         // not tunnelled
        {0x0A20, 0, kDoneEop | kType | kIpv6, 0x2001},
        {0x0A20, 0, kDoneEop | kType | kOther, 0x4011},
    };
    uint16_t open = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.Device << " " << c.PacketInfo << " " << c.StatusErrors);
        // Rows with the same device share one open adapter, so the receive index moves on from row
        // to row.
        if (c.Device != open) {
            CloseModule();
            ASSERT_EQ(OpenModule({.InitFlags = kTxRx, .Function = TambFunctionOf(c.Device), .Driver = true}),
                      KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
            ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
            open = c.Device;
        }
        // Fetched again for each row, because the write-back must land on the descriptor the
        // module looks at next.
        KopTambRxQueue rx{};
        ASSERT_EQ(KopGetRxControlStructureForQueue(Handle, 0, &rx), KOP_SUCCESS);
        const KopTambRxWriteBack wb{c.PacketInfo, 0, c.StatusErrors, 60, 0};
        std::memcpy(rx.ring + uint64_t{rx.next_index} * KOP_TAMB_DESCRIPTOR_BYTES, &wb, sizeof(wb));
        std::array<uint8_t, 60> got{};
        uint32_t length = static_cast<uint32_t>(got.size());
        uint32_t info = 0;
        ASSERT_EQ(KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &info), KOP_SUCCESS);
        EXPECT_EQ(info, c.Info);
    }
}

}  // namespace tambtxrx_test
