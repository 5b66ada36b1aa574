// Adapter module 3: the transmit and receive paths of the first olvan silicon revision. Its
// hardware sees every descriptor word complemented, so the module writes descriptors complemented
// and turns a descriptor back before reading it; a descriptor whose address word has 0xFF as its
// top byte is in that form, since no buffer address the module uses has it.
#include "dravo_txrx_olvan_rev0.h"

#include <algorithm>
#include <cstring>

#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Packets move through per-queue rings of 16-byte descriptors, each ring slot tied to a data
// buffer. A send finds free slots, copies the packet into a pool buffer, records that buffer in
// BufferIndexes, stores the descriptor and then moves the tail register; the buffer is released
// later, when a count or a completion wait finds the slot done. Loading a batch stores descriptors
// without moving the tail, and the batch send that follows hands them over. A receive looks at
// NextToCheck, copies the packet out, re-arms the slot with its own buffer and moves the tail.
constexpr const char* kRev0File = "adapters/module3/dravo_txrx_olvan_rev0";
constexpr uint32_t kRev0Log = KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kRev0InvertLog = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kRev0AllOnes = 0xFFFFFFFF;
// Counting methods 2 and 4 are told apart by name; other values fall through to walking the
// descriptors themselves.
constexpr uint32_t kRev0MethodHeadTail = 2;
constexpr uint32_t kRev0MethodHeadWriteback = 4;
// Single-descriptor sends want four free slots, or three when the descriptor ends its packet.
constexpr uint32_t kRev0MinimumFree = 4;
constexpr uint32_t kRev0CompletionWaitUs = 1;

// Transmit descriptor dword 2.
constexpr uint32_t kRev0AdvancedEop = 0x2B300000;
// Under kRev0KindMask this gives 0, while kRev0AdvancedEop gives 0x20300000, the advanced data
// kind. Both words carry bit 24, end of packet.
constexpr uint32_t kRev0LegacyEop = 0x0B000000;
// Covers bit 29 and the four type bits 20 to 23, so a legacy descriptor whose type bits happen to
// match is still not taken for an advanced one.
constexpr uint32_t kRev0KindMask = 0x20F00000;
constexpr uint32_t kRev0KindContext = 0x20200000;
constexpr uint32_t kRev0KindAdvancedData = 0x20300000;
constexpr uint32_t kRev0EndOfPacket = 1u << 24;
constexpr uint32_t kRev0TypeShift = 20;
constexpr uint32_t kRev0TypeContext = 2;
// Transmit and receive descriptors: the done bit, and end of packet in the receive status.
constexpr uint32_t kRev0Done = 1u << 0;
constexpr uint32_t kRev0RxEndOfPacket = 1u << 1;
constexpr uint32_t kRev0RxVlanPacket = 1u << 3;

// Receive filtering registers of the classification switch.
constexpr uint32_t kRev0FilterControl = 0x05080;
constexpr uint32_t kRev0FilterPromiscuous = (1u << 8) | (1u << 9);
constexpr uint32_t kRev0PoolControl = 0x0581C;
constexpr uint32_t kRev0PoolControlField = 0x3;
constexpr uint32_t kRev0RxControl = 0x02F00;
constexpr uint32_t kRev0RxControlPools = 1u << 5;

// One 16-byte descriptor as four dwords: 0-1 the buffer address, 2 and 3 the command or status words.
struct Rev0Descriptor {
    // Holds either form; nothing in the struct records which, so code must test Complemented() or
    // know where the value came from.
    uint32_t Word[4];

    uint64_t Address() const { return uint64_t{Word[0]} | (uint64_t{Word[1]} << 32); }
    // Words 2 and 3 stay as they are. Callers building a stored descriptor directly pass the
    // address already complemented.
    void SetAddress(uint64_t address) {
        Word[0] = static_cast<uint32_t>(address);
        Word[1] = static_cast<uint32_t>(address >> 32);
    }
    uint8_t TopByte() const { return static_cast<uint8_t>(Word[1] >> 24); }
    // Address 0x123456000 has 0x00000001 in word 1; complemented it is 0xFFFFFFFE, whose top byte
    // 0xFF gives the form away. The test looks at word 1 only, so all four words must be kept in
    // the same form.
    bool Complemented() const { return TopByte() == 0xFF; }
    // Applying it twice restores the descriptor, so one method serves both directions.
    void Complement() {
        for (uint32_t& word : Word) word = ~word;
    }
    // Meant for the plain form: a stored slot of all ones becomes empty only after it is turned
    // back.
    bool Empty() const { return (Word[0] | Word[1] | Word[2] | Word[3]) == 0; }
};
// Slots are located with the constant and copied with the struct, so the two sizes have to agree.
static_assert(sizeof(Rev0Descriptor) == KOP_DRAVO_DESCRIPTOR_BYTES);

uint32_t Rev0Read(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // Starts at zero, so a read that stores nothing yields 0 and not a stray stack value.
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void Rev0Write(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// The index is widened before the multiplication, so the byte offset cannot wrap at 32 bits.
uint8_t* Rev0Slot(uint8_t* ring, uint32_t index) { return ring + uint64_t{index} * KOP_DRAVO_DESCRIPTOR_BYTES; }

// In a ring of 512, 510 is followed by 511 and 511 by 0. An index already past the end also
// returns to 0.
uint32_t Rev0Next(uint32_t index, uint32_t count) { return index + 1 >= count ? 0 : index + 1; }

// A copy of descriptor `index`, turned back to plain form when it is complemented.
Rev0Descriptor Rev0ReadPlain(uint8_t* ring, uint32_t index) {
    Rev0Descriptor descriptor{};
    // Only the local copy is turned back; the slot in the ring keeps its stored form for the
    // device.
    _KopReadDescriptorFromDevice(Rev0Slot(ring, index), &descriptor, 0, false);
    if (descriptor.Complemented()) descriptor.Complement();
    return descriptor;
}

KopDravoTxQueue* Rev0TxQueue(KopDravoFamilyState* state, uint32_t queue) {
    // Null covers a missing state, a queue number out of range and a ring not yet set up, so
    // callers can use the ring and its buffer indexes without further checks.
    if (state == nullptr || state->tx_queues == nullptr || queue >= state->tx_queue_count) return nullptr;
    KopDravoTxQueue* tx = &state->tx_queues[queue].tx;
    return tx->Ring == nullptr || tx->DescriptorCount == 0 || tx->BufferIndexes == nullptr ? nullptr : tx;
}

KopDravoRxQueue* Rev0RxQueue(KopDravoFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return nullptr;
    KopDravoRxQueue* rx = &state->rx_queues[queue].rx;
    // Slot n uses buffer n, so there must be at least as many buffers as descriptors or the later
    // indexing would run past the arrays.
    if (rx->Ring == nullptr || rx->DescriptorCount == 0 || rx->Buffers == nullptr || rx->BufferPhysical == nullptr ||
        rx->BufferCount < rx->DescriptorCount) {
        return nullptr;
    }
    return rx;
}

// The transmit ring position a packet path starts at: the tail register while it lies inside the
// ring, else the software copy of the tail (a damaged register never indexes past the ring).
uint32_t Rev0TxStart(KOP_ADAPTER_HANDLE handle, const KopDravoTxQueue* tx) {
    const uint32_t tail = Rev0Read(handle, tx->TailRegister);
    if (tail < tx->DescriptorCount) return tail;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Index was invalid at %d re-reading Tail Offset\n", tail);
    // The software copy is bounded as well; if it is also out of range, the path starts at slot 0.
    return tx->NextToUse < tx->DescriptorCount ? tx->NextToUse : 0;
}

// The status word of a received descriptor in plain form: 0 without end of packet; the legacy form
// adds its VLAN tag.
uint32_t Rev0ReceiveStatus(const Rev0Descriptor& descriptor, bool advanced) {
    // Advanced receive descriptors keep their status in dword 2 and legacy ones in dword 3; the
    // length sits in the other of the two.
    const uint32_t source = advanced ? descriptor.Word[2] : descriptor.Word[3];
    // A finished descriptor in the middle of a packet therefore also gives 0, so a zero status
    // does not mean that nothing arrived.
    if ((source & kRev0RxEndOfPacket) == 0) return 0;
    uint32_t status = _KopDravoRxStatusBits(&descriptor, advanced);
    if (!advanced && (source & kRev0RxVlanPacket) != 0) {
        // A legacy dword 3 of 0x0064000B has done, end of packet and VLAN set; the tag is 0x0064
        // and lands in the status as 0x00640000.
        const uint32_t tag = source >> 16;
        KopDebugPrint(kRev0Log, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", tag);
        status |= tag << 16;
    }
    return status;
}

bool Rev0ReceiveDone(const Rev0Descriptor& descriptor, bool advanced) {
    // Expects the plain form. On a stored descriptor the bit would read the wrong way round.
    return ((advanced ? descriptor.Word[2] : descriptor.Word[3]) & kRev0Done) != 0;
}

// The packet length of a received descriptor in plain form.
uint32_t Rev0ReceiveLength(const Rev0Descriptor& descriptor, bool advanced) {
    return (advanced ? descriptor.Word[3] : descriptor.Word[2]) & 0xFFFF;
}

// The transmit buffer a packet of this size may go into: the pool's buffers hold at most their size.
bool Rev0FitsPoolBuffer(KOP_ADAPTER_HANDLE handle, uint32_t size) { return size <= handle->TransmitBufferSize; }

void Rev0LogTransmitDescriptor(uint32_t queue, const Rev0Descriptor& descriptor) {
    KopDebugPrint(kRev0Log, "Transmit Descriptor (Queue = %X):\n", queue);
    KopDebugPrint(kRev0Log, "  Lower: %08X'%08X\n", descriptor.Word[1], descriptor.Word[0]);
    KopDebugPrint(kRev0Log, "  Upper: %08X'%08X\n", descriptor.Word[3], descriptor.Word[2]);
}

// Releases the pool buffer recorded for descriptor `index`, when there is one.
void Rev0ReleaseEntry(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t index, uint32_t queue) {
    if (tx->BufferIndexes[index] != KOP_DRAVO_NO_BUFFER) _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[index], queue);
}

// The free count by walking the written-back descriptors from the next one to use.
uint32_t Rev0WritebackCount(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue) {
    KopDebugPrint(kRev0Log, "Using Writeback for TX resource count\n");
    const uint32_t count = tx->DescriptorCount;
    // Starts at the next slot to use, which in a ring is also the oldest one still out with the
    // device, so the walk meets finished slots first.
    uint32_t index = tx->NextToUse < count ? tx->NextToUse : 0;
    uint32_t free = 0;
    for (uint32_t step = 0; step < count; ++step, index = Rev0Next(index, count)) {
        const Rev0Descriptor descriptor = Rev0ReadPlain(tx->Ring, index);
        if (descriptor.Empty()) {
            ++free;
            continue;
        }
        // Context descriptors count as free without a look at their done bit, and they have no
        // release step here.
        if (((descriptor.Word[2] >> kRev0TypeShift) & 0xF) == kRev0TypeContext) {
            ++free;
            continue;
        }
        // The first unfinished data descriptor ends the walk; slots beyond it are not counted,
        // even if they are done.
        if ((descriptor.Word[3] & kRev0Done) == 0) {
            KopDebugPrint(kRev0Log,
                          "Desc index %d not clean,\n TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                          index, free, descriptor.Word[3], descriptor.Word[2], descriptor.Word[1], descriptor.Word[0]);
            break;
        }
        // Counting also reclaims: the buffer of a finished slot goes back to the pool here.
        Rev0ReleaseEntry(handle, tx, index, queue);
        ++free;
    }
    // One slot is held back so the ring is not reported as wholly free: 512 free slots give 511,
    // three give 2, and none stays 0 instead of wrapping below zero.
    return free == 0 ? 0 : free - 1;
}

}  // namespace

bool _KopDravoIsOlvanRev0(KOP_ADAPTER_HANDLE handle) {
    return handle != nullptr && handle->MacType == KOP_DRAVO_FAMILY_OLVAN && handle->Ids.RevisionId == 0;
}

// ---- receive ----

uint32_t _KopDravoOlvanRev0SetupRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    return _KopDravoProgramRxRing(handle, queue, true);
}

uint32_t _KopDravoOlvanRev0GiveRxDescriptorBack(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index) {
    KopDravoRxQueue* rx = Rev0RxQueue(_KopDravoGetFamilyState(handle), queue);
    if (rx == nullptr || index >= rx->DescriptorCount) return KOP_RESOURCE_UNAVAILABLE;
    uint8_t* slot = Rev0Slot(rx->Ring, index);
    // The finished descriptor is saved in plain form before the slot is overwritten, as re-arming
    // destroys the device's status and length.
    if (rx->DescriptorCopies != nullptr) {
        const Rev0Descriptor saved = Rev0ReadPlain(rx->Ring, index);
        std::memcpy(rx->DescriptorCopies + uint64_t{index} * KOP_DRAVO_DESCRIPTOR_BYTES, &saved, sizeof saved);
    }
    // Re-armed with the slot's own buffer, never with an address the device wrote back.
    const uint64_t address = ~rx->BufferPhysical[index];
    Rev0Descriptor armed{};
    armed.SetAddress(address);
    if (rx->DescriptorType != 0) {
        // The advanced form repeats the address in dwords 2 and 3. For a buffer at 0x12345000
        // dword 2 is stored as 0xEDCBAFFF and turns back to 0x12345000, whose bit 0 is clear, so
        // the slot reads as not done. A buffer at an odd address would read as done at once.
        armed.Word[2] = static_cast<uint32_t>(address);
        armed.Word[3] = static_cast<uint32_t>(address >> 32);
    } else {
        // All ones turn back to zero, so the legacy slot starts with no done bit, status or
        // length.
        armed.Word[2] = kRev0AllOnes;
        armed.Word[3] = kRev0AllOnes;
    }
    _KopWriteDescriptorToDevice(slot, &armed, 0, false);
    // The tail moves only after the descriptor is written, or the device could fetch the old
    // contents. It receives the index of the slot just re-armed, not the next one.
    Rev0Write(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_TAIL), index);
    rx->NextToCheck = Rev0Next(index, rx->DescriptorCount);
    return KOP_SUCCESS;
}

// With size and buffer given, *size is the room on entry and the copied length on return. A
// finished packet is consumed even when buffer is null or *size is 0.
uint32_t _KopDravoOlvanRev0ReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                           uint32_t* size, uint32_t* status, void* descriptor) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoRxQueue* rx = Rev0RxQueue(state, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    KopDebugPrint(kRev0Log, "In KopReceiveDataAndDescriptorOnQueue function (RX Queue = %X)\n", queue);
    const uint32_t index = rx->NextToCheck < rx->DescriptorCount ? rx->NextToCheck : 0;
    uint8_t* slot = Rev0Slot(rx->Ring, index);
    Rev0Descriptor copy{};
    _KopReadDescriptorFromDevice(slot, &copy, 0, false);
    if (copy.Complemented()) {
        KopDebugPrint(kRev0InvertLog, "Inverting RX descriptor because buffer address starting in FF detected.");
        copy.Complement();
    }
    const bool advanced = rx->DescriptorType != 0;
    // Stored before the done test, so the caller gets a status word even when the call returns
    // KOP_RESOURCE_UNAVAILABLE.
    if (status != nullptr) *status = Rev0ReceiveStatus(copy, advanced);

    uint32_t result = KOP_SUCCESS;
    if (Rev0ReceiveDone(copy, advanced)) {
        if (buffer != nullptr && size != nullptr && *size != 0) {
            // The length the device reports is bounded by the slot's buffer.
            const uint32_t length = std::min({*size, Rev0ReceiveLength(copy, advanced), _KopDravoBufferSize()});
            *size = length;
            // The copy has to come before the slot is given back, since the device may refill the
            // buffer after the tail moves.
            KopKtoUMemcpy(buffer, rx->Buffers[index], length);
            KopDebugPrint(kRev0Log, "%d) Length of packet = %d\n", index, length);
            KopDebugPrint(kRev0Log, "%d) Buffer Address: %08X'%08X\n", index,
                          static_cast<uint32_t>(rx->BufferPhysical[index] >> 32),
                          static_cast<uint32_t>(rx->BufferPhysical[index]));
        }
        // The caller receives the plain form, whatever form the slot held.
        if (descriptor != nullptr) std::memcpy(descriptor, &copy, sizeof copy);
        _KopDravoOlvanRev0GiveRxDescriptorBack(handle, queue, index);
    } else {
        KopDebugPrint(kRev0Log, "KopDravoReceiveDataAndDescriptor: Resource not available. Queue = %X\n", queue);
        KopDebugPrint(kRev0Log, "Descriptor V-Address: %p\n", static_cast<void*>(slot));
        KopDebugPrint(kRev0Log, "Descriptor Physical:  %llX\n",
                      static_cast<unsigned long long>(rx->RingPhysical + uint64_t{index} * KOP_DRAVO_DESCRIPTOR_BYTES));
        result = KOP_RESOURCE_UNAVAILABLE;
    }
    // These lines log the local copy, so they still show what was received although the slot may
    // already be re-armed.
    KopDebugPrint(kRev0Log, "Receive Descriptor (Queue %X):\n", queue);
    KopDebugPrint(kRev0Log, "  Lower (Buffer Address): %08X'%08X\n", copy.Word[1], copy.Word[0]);
    KopDebugPrint(kRev0Log, "  Upper: %08X'%08X\n", copy.Word[3], copy.Word[2]);
    return result;
}

uint32_t _KopDravoOlvanRev0GetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoRxQueue* rx = Rev0RxQueue(state, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t descriptors = rx->DescriptorCount;
    uint32_t waiting = 0;
    // The false here asks for the receive method; the transmit paths pass true.
    if (KopGetResourceCalculationMethod(handle, false) == kRev0MethodHeadTail) {
        const uint32_t head = Rev0Read(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_HEAD));
        const uint32_t tail = Rev0Read(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_TAIL));
        // Positions outside the ring say nothing about it.
        if (head < descriptors && tail < descriptors) waiting = tail >= head ? head + descriptors - tail : head - tail;
    } else {
        const bool advanced = rx->DescriptorType != 0;
        uint32_t index = rx->NextToCheck < descriptors ? rx->NextToCheck : 0;
        // Stops at the first unfinished slot and after one full turn, so a ring where every slot
        // is done cannot loop forever. NextToCheck is not moved.
        while (waiting < descriptors && Rev0ReceiveDone(Rev0ReadPlain(rx->Ring, index), advanced)) {
            ++waiting;
            index = Rev0Next(index, descriptors);
        }
    }
    // The count is kept in the queue even when the caller passes no place for it and gets 1 back.
    rx->ResourceCount = waiting;
    if (count == nullptr) return 1;
    *count = waiting;
    return KOP_SUCCESS;
}

// ---- transmit ----

uint32_t _KopDravoOlvanRev0LoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets,
                                       uint32_t total_size, uint32_t packet_size, uint32_t* count) {
    // Only fills descriptors: neither the tail register nor NextToUse moves, so the device is not
    // told of them until a send follows.
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoTxQueue* tx = Rev0TxQueue(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    uint32_t free = 0;
    const uint32_t counted = KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    if (counted != KOP_SUCCESS) return counted;
    // A packet must be there and fit one pool buffer.
    if (packets == nullptr || count == nullptr || packet_size == 0 || total_size < packet_size ||
        !Rev0FitsPoolBuffer(handle, packet_size)) {
        return 1;
    }
    if (free == 0) return KOP_RESOURCE_UNAVAILABLE;

    // Division drops a short remainder: 1000 bytes in packets of 300 make three packets, and the
    // last 100 bytes are not loaded. The checks above ensure at least one packet.
    uint32_t packet_count = total_size / packet_size;
    uint32_t* pool_indexes =
        static_cast<uint32_t*>(KopAllocateMemory(packet_count * static_cast<uint32_t>(sizeof(uint32_t)), kRev0File, __LINE__));
    if (pool_indexes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // All ones asks for every descriptor of the ring; other requests are cut to the free count.
    // The result goes back to the caller through *count.
    const uint32_t descriptors = *count == kRev0AllOnes ? tx->DescriptorCount : std::min(*count, free);
    *count = descriptors;

    for (uint32_t i = 0; i < packet_count; ++i) {
        pool_indexes[i] = _KopAcquireTransmitBuffer(handle, queue);
        if (pool_indexes[i] != KOP_TRANSMIT_BUFFER_NONE) {
            KopUtoKMemcpy(handle->TransmitBuffers[pool_indexes[i]].Address, packets + uint64_t{i} * packet_size,
                          packet_size);
            continue;
        }
        if (i == 0) {
            KopDebugPrint(kRev0Log, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n", i,
                          packet_count);
            // The index array is temporary, so each way out after its allocation has to free it.
            KopFreeMemory(pool_indexes, kRev0File, __LINE__);
            return KOP_RESOURCE_UNAVAILABLE;
        }
        KopDebugPrint(kRev0Log,
                      "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned buffer will "
                      "be transmitted\n",
                      i, packet_count);
        // Lowering the packet count makes the loop below cycle only over packets that did get a
        // buffer.
        packet_count = i;
        break;
    }

    // An advanced packet of 60 bytes gives 0x2B30003C, stored as 0xD4CFFFC3. The length takes the
    // low 16 bits.
    const uint32_t command = (tx->DescriptorType != 0 ? kRev0AdvancedEop : kRev0LegacyEop) | (packet_size & 0xFFFF);
    uint32_t index = Rev0TxStart(handle, tx);
    for (uint32_t j = 0; j < descriptors; ++j) {
        KopDebugPrint(kRev0Log, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                      (j % packet_count) * packet_size, index, packet_size);
        // Packets repeat until the requested descriptors are filled: three packets over eight
        // descriptors go out as 0, 1, 2, 0, 1, 2, 0, 1.
        const uint32_t pool_index = pool_indexes[j % packet_count];
        // Each slot later releases its own entry, so a buffer used again needs one more reference.
        // With three packets, slot number 3 of the batch adds a second reference to packet 0's
        // buffer.
        if (j >= packet_count) _KopAddTransmitBufferReference(handle, pool_index, queue);
        tx->BufferIndexes[index] = pool_index;
        Rev0Descriptor descriptor{};
        descriptor.SetAddress(~handle->TransmitBuffers[pool_index].PhysicalAddress);
        descriptor.Word[2] = ~command;
        // Stored as 0xFFFFFFFE, this turns back to 1, so a loaded descriptor reads as done until
        // the batch send clears the bit.
        descriptor.Word[3] = ~kRev0Done;
        _KopWriteDescriptorToDevice(Rev0Slot(tx->Ring, index), &descriptor, 0, false);
        index = Rev0Next(index, tx->DescriptorCount);
    }
    KopFreeMemory(pool_indexes, kRev0File, __LINE__);
    return KOP_SUCCESS;
}

uint32_t _KopDravoOlvanRev0TransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets,
                                           uint32_t total_size, uint32_t packet_size, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoTxQueue* tx = Rev0TxQueue(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (count == nullptr) return 1;
    uint32_t sending = *count;
    // With packets given, they are loaded first and the load may change the number to send. With
    // null, descriptors already in the ring are sent, limited by the free count.
    if (packets != nullptr) {
        const uint32_t loaded = KopLoadPackets(handle, queue, packets, total_size, packet_size, &sending);
        if (loaded != KOP_SUCCESS) return loaded;
        KopDebugPrint(kRev0Log, "Packet Count from KopLoadPackets = %d\n", sending);
    } else {
        uint32_t free = 0;
        const uint32_t counted = KopGetTransmitResourceCountOnQueue(handle, queue, &free);
        if (counted != KOP_SUCCESS) return counted;
        sending = std::min(sending, free);
        KopDebugPrint(kRev0Log, "Packet Count = %d\n", sending);
    }
    // The ring is never filled completely.
    sending = std::min(sending, tx->DescriptorCount);
    // A ring of 512 sends at most 511, because a tail that went all the way round would equal its
    // starting position and look like no work.
    if (sending == tx->DescriptorCount) --sending;

    // Loading left the tail register alone, so this finds the same first slot that the load wrote.
    uint32_t index = Rev0TxStart(handle, tx);
    for (uint32_t i = 0; i < sending; ++i) {
        uint8_t* slot = Rev0Slot(tx->Ring, index);
        Rev0Descriptor local{};
        auto* descriptor = static_cast<Rev0Descriptor*>(_KopReadDescriptorFromDevice(slot, &local, 0, true));
        // A descriptor still in plain form, with a zero top address byte, is complemented here;
        // one already stored complemented is left alone, since a second turn would undo it.
        if (descriptor->TopByte() == 0) descriptor->Complement();
        // The stored form of a clear done bit.
        descriptor->Word[3] |= kRev0Done;
        _KopWriteDescriptorToDevice(slot, descriptor, 0, true);
        index = Rev0Next(index, tx->DescriptorCount);
    }
    // One tail write after the loop hands over the batch, when each of its descriptors is ready.
    Rev0Write(handle, tx->TailRegister, index);
    tx->NextToUse = index;
    *count = sending;
    return KOP_SUCCESS;
}

uint32_t _KopDravoOlvanRev0TransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                            uint32_t size, uint32_t* /*flags*/, void* descriptor) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr) return 1;
    KopDravoTxQueue* tx = Rev0TxQueue(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    Rev0Descriptor built{};
    // Works on a copy, so the caller's descriptor keeps its own address and plain form.
    std::memcpy(&built, descriptor, sizeof built);
    const uint32_t kind = built.Word[2] & kRev0KindMask;
    const bool context = kind == kRev0KindContext;
    const bool advanced = kind == kRev0KindAdvancedData;
    // An oversized packet is refused before a buffer or slot is taken. Context descriptors skip
    // the test, as they carry no packet data.
    if (data != nullptr && !context && !Rev0FitsPoolBuffer(handle, size)) return 1;

    // The ring holds complemented descriptors, so the count is the one of this controller's slot.
    uint32_t free = 0;
    const uint32_t counted = data != nullptr ? _KopGetTransmitResourceCountOnQueue(handle, queue, &free)
                                             : _KopGetTransmitDescriptorCountOnQueue(handle, queue, &free);
    if (counted != KOP_SUCCESS) return counted;
    tx->Available = free;
    const bool end_of_packet = (built.Word[2] & kRev0EndOfPacket) != 0;
    // Four free slots pass for any descriptor, three only for one that ends its packet, and two or
    // fewer are refused.
    if (free < kRev0MinimumFree && !(free == kRev0MinimumFree - 1 && end_of_packet)) return KOP_RESOURCE_UNAVAILABLE;

    // The slot comes from the software copy of the tail, unlike the batch paths, which read the
    // register first.
    const uint32_t slot_index = tx->NextToUse < tx->DescriptorCount ? tx->NextToUse : 0;
    if (data != nullptr && !context) {
        const uint32_t pool_index = _KopAcquireTransmitBuffer(handle, queue);
        if (pool_index == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
        // Recording the buffer lets the completion wait or a later count release it when the slot
        // is done.
        tx->BufferIndexes[slot_index] = pool_index;
        KopUtoKMemcpy(handle->TransmitBuffers[pool_index].Address, data, size);
        built.SetAddress(handle->TransmitBuffers[pool_index].PhysicalAddress);
        if (advanced) {
            // The caller's length is replaced while the command bits above it stay, and the low
            // four bits of dword 3, done among them, are cleared.
            built.Word[2] = (built.Word[2] & 0xFFFF0000) | (size & 0xFFFF);
            built.Word[3] &= ~0xFu;
        } else {
            // The size is OR-ed in, so legacy callers must leave the length bits zero: 0x40
            // already there with a size of 0x3C would give 0x7C.
            built.Word[2] |= size;
            built.Word[3] &= ~0xFFu;
        }
    }
    Rev0LogTransmitDescriptor(queue, built);
    // Comes after the last field change, since the edits above work on plain values. The log shows
    // the descriptor in both forms.
    built.Complement();
    Rev0LogTransmitDescriptor(queue, built);
    _KopWriteDescriptorToDevice(Rev0Slot(tx->Ring, slot_index), &built, 0, false);
    tx->NextToUse = Rev0Next(slot_index, tx->DescriptorCount);
    // Moved after the descriptor is in the ring, so the device does not fetch an unfinished slot.
    Rev0Write(handle, tx->TailRegister, tx->NextToUse);
    return KOP_SUCCESS;
}

uint32_t _KopDravoOlvanRev0WaitForTransmitCompletion(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t tries,
                                                     uint32_t queue) {
    // Zero tries means the caller does not want to wait, and the send counts as a success without
    // a look at the ring.
    if (tries == 0) return KOP_SUCCESS;
    const uint32_t tail = Rev0Read(handle, tx->TailRegister);
    // The last descriptor sent lies just before NextToUse: 5 gives 4, and 0 in a ring of 512 gives
    // 511. A value past the ring also gives the last slot.
    const uint32_t last = tx->NextToUse == 0 || tx->NextToUse > tx->DescriptorCount ? tx->DescriptorCount - 1
                                                                                     : tx->NextToUse - 1;
    const bool head_writeback = KopGetResourceCalculationMethod(handle, true) == kRev0MethodHeadWriteback;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        bool done = false;
        if (head_writeback) {
            uint32_t head = 0;
            KopKtoUMemcpy(&head, tx->HeadWriteback, sizeof head);
            // The device has caught up when its written-back head reaches the tail, which was read
            // once before the loop.
            done = head == tail;
        } else {
            // Only a copy is turned back: the device may still be reading the descriptor.
            done = (Rev0ReadPlain(tx->Ring, last).Word[3] & kRev0Done) != 0;
        }
        if (done) {
            // Only the last slot's buffer is released here; earlier slots of the same send are
            // left to other release steps.
            Rev0ReleaseEntry(handle, tx, last, queue);
            return KOP_SUCCESS;
        }
        // The wait is at least about one microsecond per try, so 1000 tries allow roughly a
        // millisecond plus the time of the reads.
        KopDelayMicroseconds(kRev0CompletionWaitUs);
    }
    // A send the device never completed is a time-out here as on the other controllers, not a
    // success.
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

uint32_t _KopDravoOlvanRev0TransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                         uint32_t size, uint32_t tries, uint32_t* flags) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t sent = KopTransmitDataOnQueue(handle, queue, data, size, flags);
    if (sent != KOP_SUCCESS) return sent;
    // Looked up after the send, so NextToUse already points past the descriptor to wait for.
    KopDravoTxQueue* tx = Rev0TxQueue(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    return _KopDravoOlvanRev0WaitForTransmitCompletion(handle, tx, tries, queue);
}

uint32_t _KopDravoOlvanRev0GetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue,
                                                             uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kRev0Log, "In _KopDravoOlvanRev0TransmitDescriptorCountOnQueue function\n");
    KopDravoTxQueue* tx = Rev0TxQueue(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    uint32_t free = 0;
    const uint32_t method = KopGetResourceCalculationMethod(handle, true);
    if (method == kRev0MethodHeadWriteback || method == kRev0MethodHeadTail) {
        uint32_t head = 0;
        if (method == kRev0MethodHeadWriteback) {
            KopDebugPrint(kRev0Log, "Using Head-Writeback to calculate TX resource count\n");
            KopKtoUMemcpy(&head, tx->HeadWriteback, sizeof head);
        } else {
            KopDebugPrint(kRev0Log, "Using Head/Tail position for TX resource count\n");
            head = Rev0Read(handle, tx->HeadRegister);
        }
        // Both head methods share one count and differ only in where the head comes from: host
        // memory the device writes, or the head register.
        free = _KopDravoCountFreeByHead(handle, tx, queue, head);
    } else {
        free = Rev0WritebackCount(handle, tx, queue);
    }
    // Tested only after the count, so a call with a null count still releases finished buffers on
    // the descriptor walk before it returns 1.
    if (count == nullptr) return 1;
    KopDebugPrint(kRev0Log, "%d TX resources available\n", free);
    *count = free;
    return KOP_SUCCESS;
}

// ---- classification ----

uint32_t _KopDravoOlvanRev0SetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    // The family state is used only to check the handle; the settings live in the registers alone.
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t pools = Rev0Read(handle, kRev0PoolControl);
    const uint32_t control = Rev0Read(handle, kRev0RxControl);
    if (enable != 0) {
        Rev0Write(handle, kRev0FilterControl, Rev0Read(handle, kRev0FilterControl) & ~kRev0FilterPromiscuous);
        // The two-bit field is set to 1 and the other bits are kept: 0x7 becomes 0x5.
        Rev0Write(handle, kRev0PoolControl, (pools & ~kRev0PoolControlField) | 1);
        Rev0Write(handle, kRev0RxControl, control | kRev0RxControlPools);
    } else {
        // Switching off clears only bit 0 of the field and the pool bit of the receive control.
        // The promiscuous bits cleared by switching on are not set again.
        Rev0Write(handle, kRev0PoolControl, pools & ~1u);
        Rev0Write(handle, kRev0RxControl, control & ~kRev0RxControlPools);
    }
    return KOP_SUCCESS;
}
