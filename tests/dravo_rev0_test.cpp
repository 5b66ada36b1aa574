// The first olvan silicon revision's packet paths on an opened, started function: descriptors go
// to the ring complemented and come back turned around, the receive ring is armed complemented,
// damaged write-backs and ring positions stay inside the rings, and the classification switch.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx.h"
#include "../adapters/module3/dravo_txrx_olvan_rev0.h"
#include "kop.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "support/dravomodule.h"

namespace dravo_rev0_test {

// Checks the complemented descriptor form from both ends of the ring. In the first fixture the
// tests play the device themselves: they store write-backs or set head and tail registers, call
// the Kop functions, and then compare ring slots, software positions and the use counts of pool
// buffers. The loopback fixture lets the emulated device do that work, so frames sent on queue 0
// return on queue 0 and must match byte for byte. Both rely on the module being opened and started
// first, and tests that try several cases on fresh state close it between rounds.
constexpr uint16_t kOlvanDevice = 0x3014;
constexpr uint32_t kRxTail0 = 0x01018, kRxHead0 = 0x01010, kRxControl0 = 0x01028;
constexpr uint32_t kTxTail0 = 0x06018, kTxHead0 = 0x06010;
constexpr uint32_t kEnable = 1u << 25;
constexpr uint32_t kBufferBytes = 16384;
constexpr uint32_t kFilterControl = 0x05080, kPoolControl = 0x0581C, kRxPoolControl = 0x02F00;

using Descriptor = std::array<uint32_t, 4>;

// Complementing is its own inverse, so the same helper produces the ring form from a plain
// descriptor and the plain form from a ring slot. The parameter is a copy, which leaves the
// caller's descriptor unchanged.
Descriptor Complement(Descriptor d) {
    for (uint32_t& word : d) word = ~word;
    return d;
}

// The address takes words 0 and 1 with its low half first; the meaning of words 2 and 3 depends on
// the descriptor type and is left to the caller.
Descriptor Split(uint64_t address, uint32_t word2, uint32_t word3) {
    return {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32), word2, word3};
}

class DravoRev0Test : public DravoModuleTest {
protected:
    uint32_t OpenStarted(const char* revision = "revision=0") {
        const uint32_t status =
            OpenModule({.Device = kOlvanDevice, .Keys = revision, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM});
        if (status != KOP_SUCCESS) return status;
        // The family's maximum packet size is not worked out by this module yet; the loading
        // dispatcher holds packets to it.
        Handle->MaxPacketSize = kBufferBytes;
        return KopStartAdapter(Handle);
    }
    KopDravoTxQueue& TxQueue() { return State()->tx_queues[0].tx; }
    KopDravoRxQueue& RxQueue() { return State()->rx_queues[0].rx; }
    // Returns a snapshot, not a view of the ring, so a slot saved before a call can be compared
    // with the same slot after it. Copying the bytes also avoids reading the ring through a
    // pointer of another type.
    static Descriptor Slot(const uint8_t* ring, uint32_t index) {
        Descriptor d;
        std::memcpy(d.data(), ring + index * 16, sizeof d);
        return d;
    }
    // Stores the words exactly as given; a caller imitating the device has to complement them
    // first.
    static void Store(uint8_t* ring, uint32_t index, const Descriptor& d) { std::memcpy(ring + index * 16, d.data(), 16); }
    // What the device leaves in receive slot `index` after a frame: the write-back in plain form,
    // stored complemented, and the frame in the slot's buffer.
    void DeviceReceives(uint32_t index, const std::vector<uint8_t>& frame, uint32_t length, uint32_t status_word) {
        KopDravoRxQueue& rx = RxQueue();
        // The bytes copied come from the frame's own size, while the length goes only into the
        // write-back. A test can therefore report a length that doesn't match the data.
        std::memcpy(rx.Buffers[index], frame.data(), frame.size());
        // The types place their results differently. Type 1 has the status in word 2 and the
        // length in word 3; type 0 keeps the buffer address and has the length in word 2 and the
        // status in word 3.
        const Descriptor plain = rx.DescriptorType != 0 ? Split(0, status_word, length)
                                                        : Split(rx.BufferPhysical[index], length, status_word);
        Store(rx.Ring, index, Complement(plain));
    }
    // Bytes count up from the seed and wrap at 256, so frames with different seeds differ from the
    // first byte and a mixed-up buffer shows in the comparison.
    std::vector<uint8_t> Frame(uint32_t size, uint8_t seed) {
        std::vector<uint8_t> frame(size);
        for (uint32_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + i);
        return frame;
    }
};

TEST_F(DravoRev0Test, Fill_OnlyRevision0GetsTheComplementedPaths) {
    for (const char* revision : {"revision=0", "revision=1"}) {
        SCOPED_TRACE(revision);
        ASSERT_EQ(OpenStarted(revision), KOP_SUCCESS);
        const bool rev0 = std::string(revision) == "revision=0";
        EXPECT_EQ(_KopDravoIsOlvanRev0(Handle), rev0);
        const KOP_ADAPTER_FUNCTIONS& table = Handle->Functions;
        // Each comparison is held against rev0, so revision 1 is checked as well: it must not have
        // received these functions.
        EXPECT_EQ(table.LoadPackets == &_KopDravoOlvanRev0LoadPackets, rev0);
        EXPECT_EQ(table.ReceiveDataAndDescriptorOnQueue == &_KopDravoOlvanRev0ReceiveDataAndDescriptorOnQueue, rev0);
        EXPECT_EQ(table.GetTransmitDescriptorCountOnQueue == &_KopDravoOlvanRev0GetTransmitDescriptorCountOnQueue,
                  rev0);
        EXPECT_EQ(table.SetHwMacAddressPacketClassification == &_KopDravoOlvanRev0SetHwMacAddressPacketClassification,
                  rev0);
        // The normal receive ring set-up writes plain descriptors.
        const Descriptor first = Slot(RxQueue().Ring, 0);
        // The top byte of word 1 is the highest byte of the buffer address. It is zero in a plain
        // descriptor and 0xFF once complemented, which tells the two forms apart without knowing
        // the address.
        EXPECT_EQ(first[1] >> 24, rev0 ? 0xFFu : 0u);
        CloseModule();
    }
}

TEST_F(DravoRev0Test, ReceiveRing_IsArmedComplementedForBothDescriptorTypes) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    KopDravoRxQueue& rx = RxQueue();
    EXPECT_EQ(Slot(rx.Ring, 5), Complement(Split(rx.BufferPhysical[5], 0, 0)));
    EXPECT_EQ(Model().Peek(kRxTail0), rx.DescriptorCount - 1);
    EXPECT_NE(Model().Peek(kRxControl0) & kEnable, 0u);

    // Changing the type writes the ring again, and the new form must be complemented too, now with
    // the address in words 2 and 3 as well.
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    const uint64_t address = rx.BufferPhysical[5];
    EXPECT_EQ(Slot(rx.Ring, 5), Complement(Split(address, static_cast<uint32_t>(address), address >> 32)));
}

TEST_F(DravoRev0Test, Receive_OnAnArmedSlotTurnsItBackAndFindsNoPacket) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    const Descriptor armed = Slot(RxQueue().Ring, 0);
    uint8_t buffer[64];
    // The status starts at 0xDEAD so that the zero expected below proves the call wrote it even
    // though it found no packet.
    uint32_t size = sizeof buffer, status = 0xDEAD;
    EXPECT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, buffer, &size, &status, nullptr), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(RxQueue().NextToCheck, 0u);
    // Looking for a packet means turning the slot into plain form. With none there it has to be
    // complemented again, or the device would read a plain descriptor.
    EXPECT_EQ(Slot(RxQueue().Ring, 0), armed);
    uint32_t waiting = 7;
    EXPECT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &waiting), KOP_SUCCESS);
    EXPECT_EQ(waiting, 0u);
}

TEST_F(DravoRev0Test, Receive_TurnsTheWriteBackAroundAndRearmsTheSlotComplemented) {
    struct Case {
        uint32_t Type;
        uint32_t Status;          // the write-back's status word
        uint32_t ExpectedStatus;  // what the caller gets
    } cases[] = {
        // Legacy: done, end of packet, VLAN packet with its tag; an error bit (13 -> 11).
        {0, 0x00AB0000u | (1u << 13) | 0xB, 0x00AB0000u | (1u << 11) | 1},
        // Advanced: done, end of packet, error bits 24 and 31 -> 1 and 6.
        {1, (1u << 24) | (1u << 31) | 0x3, (1u << 1) | (1u << 6) | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
        // The type has to be set before the write-back is stored: setting it arms the ring again,
        // and DeviceReceives picks its layout from the queue's current type.
        ASSERT_EQ(KopSetRxDescriptorType(Handle, c.Type), KOP_SUCCESS);
        const std::vector<uint8_t> frame = Frame(60, 7);
        DeviceReceives(0, frame, 60, c.Status);
        uint32_t waiting = 0;
        ASSERT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &waiting), KOP_SUCCESS);
        // Counting only looks at the slot. The receive below still finds the same packet there.
        EXPECT_EQ(waiting, 1u);

        std::vector<uint8_t> buffer(128);
        uint32_t size = static_cast<uint32_t>(buffer.size()), status = 0;
        Descriptor out{};
        ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, buffer.data(), &size, &status, out.data()),
                  KOP_SUCCESS);
        EXPECT_EQ(size, 60u);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 60), frame);
        // The caller's status is a translation, not a copy. For type 0, the low bits 0xB come back
        // as 1 and bit 13 as bit 11, with the tag in the upper half kept; for type 1, bits 24 and
        // 31 become bits 1 and 6.
        EXPECT_EQ(status, c.ExpectedStatus);
        EXPECT_EQ(out[1] >> 24, 0u);  // handed out in plain form
        // The slot is armed again complemented with its own buffer and handed to the device.
        const uint64_t address = RxQueue().BufferPhysical[0];
        const Descriptor rearmed = c.Type == 0 ? Complement(Split(address, 0, 0))
                                               : Complement(Split(address, static_cast<uint32_t>(address), address >> 32));
        EXPECT_EQ(Slot(RxQueue().Ring, 0), rearmed);
        // The tail moves from the last slot to slot 0, the one just armed again, while the
        // software position goes on to slot 1.
        EXPECT_EQ(Model().Peek(kRxTail0), 0u);
        EXPECT_EQ(RxQueue().NextToCheck, 1u);
        CloseModule();
    }
}

TEST_F(DravoRev0Test, Receive_ADamagedLengthCopiesNoMoreThanTheReceiveBuffer) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    // The write-back claims 65535 bytes. The caller's buffer below has room for 65536, so it can't
    // be what limits the copy; the result of 16384 comes from the size of the receive buffer.
    DeviceReceives(0, Frame(64, 1), 0xFFFF, 0x3);
    std::vector<uint8_t> buffer(0x10000);
    uint32_t size = static_cast<uint32_t>(buffer.size()), status = 0;
    ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, buffer.data(), &size, &status, nullptr), KOP_SUCCESS);
    EXPECT_EQ(size, kBufferBytes);
}

TEST_F(DravoRev0Test, ReceiveCount_HeadTailPositionsOutsideTheRingCountNothing) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    // Method 2 works from the head and tail registers instead of the descriptors, so the head set
    // below decides the count.
    ASSERT_EQ(KopSetResourceCalculationMethod(Handle, 2, 0), KOP_SUCCESS);
    Model().Poke(kRxHead0, 0x00FFFFFF);
    uint32_t waiting = 0;
    ASSERT_EQ(KopGetReceiveResourceCountOnQueue(Handle, 0, &waiting), KOP_SUCCESS);
    EXPECT_EQ(waiting, 0u);
}

TEST_F(DravoRev0Test, LoadAndTransmit_WriteComplementedDescriptorsAndNeverComplementTwice) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    KopDravoTxQueue& tx = TxQueue();
    std::vector<uint8_t> packets;
    for (uint8_t p = 0; p < 3; ++p) {
        const std::vector<uint8_t> frame = Frame(60, static_cast<uint8_t>(p * 50));
        packets.insert(packets.end(), frame.begin(), frame.end());
    }
    // Five descriptors are asked for but 180 / 60 gives only three packets, so the slots carry
    // packets 0, 1, 2, 0 and 1.
    uint32_t count = 5;
    ASSERT_EQ(KopLoadPackets(Handle, 0, packets.data(), 180, 60, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const uint32_t pool = tx.BufferIndexes[i];
        ASSERT_LT(pool, Handle->TransmitBufferCount);
        // Packets are reused round-robin: descriptor 3 carries packet 0's buffer again.
        EXPECT_EQ(pool, tx.BufferIndexes[i % 3]);
        const KOP_TRANSMIT_BUFFER& buffer = Handle->TransmitBuffers[pool];
        EXPECT_EQ(std::memcmp(buffer.Address, packets.data() + (i % 3) * 60, 60), 0);
        // Each word is stored inverted: 0x0B00003C becomes 0xF4FFFFC3. Word 3 is 1 in plain form,
        // so a loaded slot has its stored bit 0 clear, and it stays that way until the transmit
        // call sets it.
        EXPECT_EQ(Slot(tx.Ring, i), Split(~buffer.PhysicalAddress, ~(0x0B000000u | 60), 0xFFFFFFFEu));
    }
    // Slots 0 and 3 share packet 0's buffer, so it counts two users.
    EXPECT_EQ(Handle->TransmitBuffers[tx.BufferIndexes[0]].UseCount, 2u);

    // A plain descriptor in the next slot is complemented before it goes out.
    const Descriptor plain = Split(0x12345000, 0x0B000000u | 60, 1);
    Store(tx.Ring, 5, plain);
    // These copies are taken before sending. Apart from bit 0 of word 3, the loaded slots must
    // come through unchanged, since a second complement would turn them plain.
    const std::array<Descriptor, 2> loaded = {Slot(tx.Ring, 0), Slot(tx.Ring, 4)};
    count = 6;
    // With no packet data the call sends what the ring already holds: the five loaded slots and
    // the plain one in slot 5.
    ASSERT_EQ(KopTransmitPackets(Handle, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 6u);
    Descriptor sent = loaded[0];
    sent[3] |= 1;
    EXPECT_EQ(Slot(tx.Ring, 0), sent);
    sent = loaded[1];
    sent[3] |= 1;
    EXPECT_EQ(Slot(tx.Ring, 4), sent);
    Descriptor complemented = Complement(plain);
    // In plain form the done bit is now 0. The plain word 3 of 1 becomes 0xFFFFFFFE when
    // complemented, and setting bit 0 makes it 0xFFFFFFFF.
    complemented[3] |= 1;
    EXPECT_EQ(Slot(tx.Ring, 5), complemented);
    EXPECT_EQ(Model().Peek(kTxTail0), 6u);
    EXPECT_EQ(tx.NextToUse, 6u);
}

TEST_F(DravoRev0Test, Load_RefusesPacketSizesNoPoolBufferHolds) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    std::vector<uint8_t> packets(2 * (kBufferBytes + 1));
    struct Case {
        // The cases are a size of zero, data one byte short of a single packet, and a packet one
        // byte larger than a pool buffer.
        uint32_t Total, Size;
    } cases[] = {{0, 0}, {59, 60}, {kBufferBytes + 1, kBufferBytes + 1}};
    // Straight to the slot: the dispatcher's own checks would hide the module's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        uint32_t count = 1;
        EXPECT_EQ(Handle->Functions.LoadPackets(Handle, 0, packets.data(), c.Total, c.Size, &count), 1u);
    }
    // A refused load must not touch the ring, so slot 0 is still all zeros.
    EXPECT_EQ(Slot(TxQueue().Ring, 0), Descriptor{});
}

TEST_F(DravoRev0Test, Load_ATailOutsideTheRingStartsAtTheSoftwareTail) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    // The two tails disagree on purpose: the register lies outside the ring, so loading has to
    // fall back to software position 2. The descriptor must appear there and not in slot 0.
    TxQueue().NextToUse = 2;
    Model().Poke(kTxTail0, 0x7FFF);
    std::vector<uint8_t> packet = Frame(60, 3);
    uint32_t count = 1;
    ASSERT_EQ(KopLoadPackets(Handle, 0, packet.data(), 60, 60, &count), KOP_SUCCESS);
    EXPECT_EQ(Slot(TxQueue().Ring, 2)[3], 0xFFFFFFFEu);
    EXPECT_EQ(Slot(TxQueue().Ring, 0), Descriptor{});
}

TEST_F(DravoRev0Test, PlaceDescriptor_ComplementsTheFilledTemplateAndMovesTheTail) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    KopDravoTxQueue& tx = TxQueue();
    std::vector<uint8_t> data = Frame(100, 9);
    struct Case {
        uint32_t Word2, Word3;  // the template
        uint32_t Expected2, Expected3;
    } cases[] = {
        {0x0B000000u, 0x000000FFu, 0x0B000000u | 100, 0},                       // legacy: size ORed in
        {0x2B30FFFFu, 0x0001C00Fu, 0x2B300000u | 100, 0x0001C000u},            // advanced: size in the low half
    };
    uint32_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(slot);
        Descriptor input = Split(0, c.Word2, c.Word3);
        ASSERT_EQ(KopTransmitDataAndDescriptorOnQueue(Handle, 0, data.data(), 100, nullptr, input.data()), KOP_SUCCESS);
        const KOP_TRANSMIT_BUFFER& buffer = Handle->TransmitBuffers[tx.BufferIndexes[slot]];
        EXPECT_EQ(std::memcmp(buffer.Address, data.data(), 100), 0);
        // The module fills in the buffer address and the size, then complements the result. The
        // legacy template gives 0x0B000000 | 100 = 0x0B000064. The advanced one has its low half
        // replaced, 0x2B30FFFF becoming 0x2B300064, and loses the low four bits of word 3.
        EXPECT_EQ(Slot(tx.Ring, slot), Complement(Split(buffer.PhysicalAddress, c.Expected2, c.Expected3)));
        ++slot;
        EXPECT_EQ(Model().Peek(kTxTail0), slot);
    }
    Descriptor none = Split(0, 0x0B000000u, 0);
    EXPECT_EQ(KopTransmitDataAndDescriptorOnQueue(Handle, 0, data.data(), kBufferBytes + 1, nullptr, none.data()), 1u);
}

TEST_F(DravoRev0Test, FreeCount_WalksComplementedWriteBacksAndReleasesTheirBuffers) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    KopDravoTxQueue& tx = TxQueue();
    std::vector<uint8_t> data = Frame(60, 4);
    for (int i = 0; i < 2; ++i) {
        Descriptor input = Split(0, 0x0B000000u, 0);
        ASSERT_EQ(KopTransmitDataAndDescriptorOnQueue(Handle, 0, data.data(), 60, nullptr, input.data()), KOP_SUCCESS);
    }
    // The device finished slot 0 (its done bit, stored complemented, is clear) but not slot 1.
    Descriptor done = Slot(tx.Ring, 0);
    done[3] &= ~1u;
    Store(tx.Ring, 0, done);
    tx.NextToUse = 0;  // walk from the oldest slot
    // The pool index has to be saved before counting, because the walk resets the slot's entry
    // when it releases the buffer.
    const uint32_t pool0 = tx.BufferIndexes[0];
    uint32_t free = 0;
    ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &free), KOP_SUCCESS);
    EXPECT_EQ(free, 0u);  // one clean slot, less the one the ring keeps back
    EXPECT_EQ(tx.BufferIndexes[0], KOP_DRAVO_NO_BUFFER);
    EXPECT_EQ(Handle->TransmitBuffers[pool0].UseCount, 0u);
    // The walk stops at the first slot that isn't done, so slot 1 keeps its buffer.
    EXPECT_NE(tx.BufferIndexes[1], KOP_DRAVO_NO_BUFFER);
}

TEST_F(DravoRev0Test, FreeCount_HeadPositionsOutsideTheRingLeaveNothingFree) {
    struct Case {
        uint32_t Method;
        uint32_t Head;
        // With the tail at 0, head 5 leaves 5 - 0 - 1 = 4 free, one slot being kept back. A head
        // beyond the ring must give 0 and not a huge count.
        uint32_t Free;
    } cases[] = {{2, 5, 4}, {2, 0x1000, 0}, {4, 5, 4}, {4, 0xFFFFFFFF, 0}};
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    KopDravoTxQueue& tx = TxQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Head);
        ASSERT_EQ(KopSetResourceCalculationMethod(Handle, c.Method, 1), KOP_SUCCESS);
        Model().Poke(kTxTail0, 0);
        // Method 2 takes the head from this register and method 4 from the write-back word, so
        // both are given the same value and either method sees the case's head.
        Model().Poke(kTxHead0, c.Head);
        *tx.HeadWriteback = c.Head;
        uint32_t free = 99;
        ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &free), KOP_SUCCESS);
        EXPECT_EQ(free, c.Free);
    }
}

// MAC loopback through the emulated wire: the device reads and writes the complemented form.
class DravoRev0LoopbackTest : public DravoRev0Test {
protected:
    uint32_t OpenLooped(const char* keys = "revision=0") {
        const uint32_t status = OpenStarted(keys);
        if (status != KOP_SUCCESS) return status;
        uint32_t control = 0;
        KopReadMacRegister32(Handle, kMacControl, &control);
        // The loopback bit is added to the value just read, which keeps the other control bits,
        // and it is set before the transmit and receive units are switched on.
        KopWriteMacRegister32(Handle, kMacControl, control | kMacLoopback);
        if (KopSetTransmitUnit(Handle, 1) != KOP_SUCCESS) return KOP_NOT_IMPLEMENTED;
        return KopSetReceiveUnit(Handle, 1);
    }
    // Polls receive head 0 (each poll lets the virtual clock run) until it reaches `head`.
    void AwaitReceiveHead(uint32_t head) {
        uint32_t now = 0;
        // The head is read through the Kop call because that read is what moves the clock. The
        // limit of 100 keeps a frame that never arrives from hanging the test.
        for (int i = 0; i < 100 && now != head; ++i) KopReadMacRegister32(Handle, kRxHead0, &now);
        // An ASSERT in a helper only leaves the helper, which is why callers wrap this one in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(now, head);
    }
    // Receives one frame from queue 0 and checks it against `sent`.
    void ExpectReceived(const std::vector<uint8_t>& sent) {
        std::vector<uint8_t> got(2048);
        uint32_t size = static_cast<uint32_t>(got.size()), status = 0;
        ASSERT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &size, &status, nullptr), KOP_SUCCESS);
        EXPECT_EQ(status, 1u);  // done and end of packet, no error
        got.resize(size);
        EXPECT_EQ(got, sent);
    }
    static constexpr uint32_t kMacControl = 0x04240, kMacLoopback = 1u << 15;
};

TEST_F(DravoRev0LoopbackTest, PlacedFrame_ComesBackWithItsLengthAndStatusInBothForms) {
    for (const uint32_t type : {0u, 1u}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(OpenLooped(), KOP_SUCCESS);
        ASSERT_EQ(KopSetRxDescriptorType(Handle, type), KOP_SUCCESS);
        ASSERT_EQ(KopSetTxDescriptorType(Handle, type), KOP_SUCCESS);
        std::vector<uint8_t> frame = Frame(100, 0x40);
        Descriptor input = Split(0, type != 0 ? 0x2B300000u : 0x0B000000u, 0);
        ASSERT_EQ(KopTransmitDataAndDescriptorOnQueue(Handle, 0, frame.data(), 100, nullptr, input.data()),
                  KOP_SUCCESS);
        // The frame needs emulated time to travel. Receiving before the head reaches 1 would find
        // slot 0 still armed and report no packet.
        ASSERT_NO_FATAL_FAILURE(AwaitReceiveHead(1));
        ExpectReceived(frame);
        // The device wrote the done bit back complemented: the walk finds the slot clean and
        // returns its buffer.
        const uint32_t pool = TxQueue().BufferIndexes[0];
        uint32_t free = 0;
        ASSERT_EQ(_KopGetTransmitDescriptorCountOnQueue(Handle, 0, &free), KOP_SUCCESS);
        // With the sent slot clean again the whole ring is free, less the one slot that is kept
        // back.
        EXPECT_EQ(free, TxQueue().DescriptorCount - 1);
        EXPECT_EQ(TxQueue().BufferIndexes[0], KOP_DRAVO_NO_BUFFER);
        EXPECT_EQ(Handle->TransmitBuffers[pool].UseCount, 0u);
        CloseModule();
    }
}

TEST_F(DravoRev0LoopbackTest, LoadedPackets_GoOutInOrderAndComeBack) {
    ASSERT_EQ(OpenLooped(), KOP_SUCCESS);
    std::vector<uint8_t> packets;
    for (uint8_t p = 0; p < 3; ++p) {
        const std::vector<uint8_t> frame = Frame(80, static_cast<uint8_t>(p * 30));
        packets.insert(packets.end(), frame.begin(), frame.end());
    }
    uint32_t count = 3;
    // Given packet data, one call both loads the three packets and sends them.
    ASSERT_EQ(KopTransmitPackets(Handle, 0, packets.data(), 240, 80, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 3u);
    ASSERT_NO_FATAL_FAILURE(AwaitReceiveHead(3));
    for (uint32_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        ExpectReceived(std::vector<uint8_t>(packets.begin() + p * 80, packets.begin() + (p + 1) * 80));
    }
    uint32_t left = 0;
    uint8_t buffer[64];
    uint32_t size = sizeof buffer;
    // Three frames went out, so a fourth receive must find nothing; a frame delivered twice would
    // show up here.
    EXPECT_EQ(KopReceiveDataAndDescriptorOnQueue(Handle, 0, buffer, &size, &left, nullptr), KOP_RESOURCE_UNAVAILABLE);
}

TEST_F(DravoRev0LoopbackTest, CompletionWait_EndsWithTheWriteBackOrTimesOut) {
    struct Case {
        const char* Keys;
        uint32_t Tries;
        uint32_t Status;
    } cases[] = {
        {"revision=0", 10, KOP_SUCCESS},
        {"revision=0 tx_writeback=never", 10, KOP_TRANSMIT_PACKET_TIMED_OUT},
        {"revision=0 tx_writeback=never", 0, KOP_SUCCESS},  // no confirmation asked for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenLooped(c.Keys), KOP_SUCCESS);
        std::vector<uint8_t> frame = Frame(64, 1);
        Descriptor input = Split(0, 0x0B000000u, 0);
        ASSERT_EQ(KopTransmitDataAndDescriptorOnQueue(Handle, 0, frame.data(), 64, nullptr, input.data()), KOP_SUCCESS);
        // Only word 0 of this copy is compared after the wait, because the device's write-back
        // changes the done bit in word 3.
        const Descriptor stored = Slot(TxQueue().Ring, 0);
        EXPECT_EQ(_KopDravoOlvanRev0WaitForTransmitCompletion(Handle, &TxQueue(), c.Tries, 0), c.Status);
        // The wait turns only its own copy around; the ring keeps the device's form.
        EXPECT_EQ(Slot(TxQueue().Ring, 0)[0], stored[0]);
        // Only the first case releases the buffer. A timeout leaves it with the slot, and so does
        // a wait of zero tries, which succeeds without looking at the descriptor.
        EXPECT_EQ(TxQueue().BufferIndexes[0] == KOP_DRAVO_NO_BUFFER, c.Status == KOP_SUCCESS && c.Tries != 0);
        CloseModule();
    }
}

TEST_F(DravoRev0LoopbackTest, ConfirmedSend_ReportsTheWriteBackOrItsTimeout) {
    struct Case {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"revision=0", KOP_SUCCESS}, {"revision=0 tx_writeback=never", KOP_TRANSMIT_PACKET_TIMED_OUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenLooped(c.Keys), KOP_SUCCESS);
        std::vector<uint8_t> frame = Frame(90, 0x11);
        EXPECT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), 90, 10, nullptr), c.Status);
        // The frame is expected in both cases: a timeout here means that the write-back is
        // missing, not that the frame wasn't sent.
        ASSERT_NO_FATAL_FAILURE(AwaitReceiveHead(1));
        ExpectReceived(frame);
        CloseModule();
    }
}

TEST_F(DravoRev0Test, Classification_SwitchesThePoolsAndThePromiscuousBits) {
    ASSERT_EQ(OpenStarted(), KOP_SUCCESS);
    Model().Poke(kPoolControl, 0xF0000002);
    // The promiscuous bits have to be set at this point, or finding them clear after the switch
    // would prove nothing.
    ASSERT_NE(Model().Peek(kFilterControl) & 0x300, 0u);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kFilterControl) & 0x300, 0u);
    // The low bits are replaced and the top ones kept: 0xF0000002 becomes 0xF0000001 when switched
    // on and 0xF0000000 when switched off.
    EXPECT_EQ(Model().Peek(kPoolControl), 0xF0000001u);
    EXPECT_NE(Model().Peek(kRxPoolControl) & 0x20, 0u);
    ASSERT_EQ(KopSetHwMacAddressPacketClassification(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kPoolControl), 0xF0000000u);
    EXPECT_EQ(Model().Peek(kRxPoolControl) & 0x20, 0u);
}

}  // namespace dravo_rev0_test
