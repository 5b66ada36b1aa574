// Adapter module 3: the packet paths of a 10G physical function over its queue records: loading
// packets into transmit buffers and descriptors, handing them to the device, blast transmission,
// single-buffer sends with an optional wait for completion, counting free transmit descriptors,
// counting and receiving received packets, and re-arming receive descriptors.
//
// Every index read from the device (a tail, a head, the head write-back word) is checked against
// the ring before it is used, and every copy is bounded by the buffer it lands in.
#include <algorithm>
#include <cstring>

#include "dravo_api.h"
#include "dravo_txrx.h"
#include "dravo_txrx_offload.h"
#include "dravo_virt.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

constexpr const char* kPacketsFile = "adapters/module3/dravo_txrx";

// These masks pick the debug classes for messages here. The per-packet paths log under kLogLoop,
// so a message added inside a ring loop belongs there rather than under a class meant for setup or
// failures.
constexpr uint32_t kLogLoop = KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kLogMemory = KOP_DEBUG_MEMORY;
constexpr uint32_t kLogSecurity = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_TXRX_LOOPING;
constexpr uint32_t kLogTailRetry = KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kLogContext = KOP_DEBUG_TRANSMIT_SETUP;

// As a descriptor count this means the whole ring in _KopDravoLoadPackets. The blast allocation
// also passes it on when it rebuilds the ordinary transmit resources after a failure.
constexpr uint32_t kAll = 0xFFFFFFFF;
// Compared with ResourceCalculationMethod, where entry 0 governs transmit and entry 1 receive. On
// transmit, a value that is neither head/tail nor head write-back falls to the done-bit scan. On
// receive, everything but head/tail does.
constexpr uint32_t kMethodWriteback = 1, kMethodHeadTail = 2, kMethodHeadWriteback = 4;
constexpr uint32_t kTailRereads = 20;
constexpr uint32_t kWaitIntervalUs = 1;
// A single send is refused below this many free descriptors, with one exception: exactly 3 free
// are enough when the descriptor carries the end-of-packet bit.
constexpr uint32_t kMinimumFree = 4;

// Transmit descriptor dword 2.
constexpr uint32_t kAdvancedEop = 0x2B300000, kAdvancedNoEop = 0x2A300000;
// The legacy values have none of the kTypeMask bits set, so a legacy descriptor matches neither
// the context nor the advanced data type. For example, 0x2B300000 masked gives 0x20300000
// (advanced data), while 0x0B000000 masked gives 0.
constexpr uint32_t kLegacyEop = 0x0B000000, kLegacyNoEop = 0x0A000000;
constexpr uint32_t kLegacyVlan = 0x40000000;
constexpr uint32_t kTypeMask = 0x20F00000, kTypeContext = 0x20200000, kTypeAdvancedData = 0x20300000;
constexpr uint32_t kEndOfPacket = 1u << 24;
// Bit 0 of dword 3 on transmit descriptors. On receive descriptors the same bit sits in dword 2
// for the advanced layout and in dword 3 for the legacy one, which RxDone sorts out.
constexpr uint32_t kDone = 1;
// Flags of the single-buffer sends.
constexpr uint32_t kFlagEndOfPacket = 1u << 0, kFlagVlan = 1u << 2;
// Offloads that keep the payload length out of dword 3.
constexpr uint32_t kOffloadTso = 0x2000, kHeaderTcp = 0x10;
constexpr uint32_t kOffloadSteerplan = 0x2000000;
constexpr uint32_t kPayloadShift = 14;

constexpr uint32_t kBlastStrideUnit = 64;
constexpr uint32_t kBlastMaxOlvan = 65536, kBlastMax = 8192;

// A local copy of one ring entry. Code here changes the copy and stores it back whole; the
// assertion below ties its size to the step Slot uses between ring entries.
struct Descriptor {
    uint32_t Words[4];
};
static_assert(sizeof(Descriptor) == KOP_DRAVO_DESCRIPTOR_BYTES);

// The value starts at 0, so a read that stores nothing yields 0 and not stack contents.
uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void Write(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// Returns a queue only when its ring can be worked on. Callers rely on this to divide by
// DescriptorCount and to index BufferIndexes without testing either again.
KopDravoTxQueue* TxQueueOf(KopDravoFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->tx_queues == nullptr || queue >= state->tx_queue_count) return nullptr;
    KopDravoTxQueue* tx = &state->tx_queues[queue].tx;
    return tx->Ring != nullptr && tx->DescriptorCount != 0 && tx->BufferIndexes != nullptr ? tx : nullptr;
}

// BufferCount must reach DescriptorCount because the receive code uses one index for the ring, for
// Buffers and for BufferPhysical alike.
KopDravoRxQueue* RxQueueOf(KopDravoFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return nullptr;
    KopDravoRxQueue* rx = &state->rx_queues[queue].rx;
    const bool complete = rx->Ring != nullptr && rx->DescriptorCount != 0 && rx->Buffers != nullptr &&
                          rx->BufferPhysical != nullptr && rx->BufferCount >= rx->DescriptorCount;
    return complete ? rx : nullptr;
}

// The index is widened before the multiplication so that the byte offset is computed in 64 bits.
uint8_t* Slot(uint8_t* ring, uint32_t index) { return ring + uint64_t{index} * KOP_DRAVO_DESCRIPTOR_BYTES; }

// The caller gets a snapshot: its tests on several words all see the same read, even if the device
// writes the descriptor meanwhile.
Descriptor Fetch(uint8_t* ring, uint32_t index) {
    Descriptor d{};
    _KopReadDescriptorFromDevice(Slot(ring, index), &d, 0, false);
    return d;
}

void Store(uint8_t* ring, uint32_t index, const Descriptor& d) {
    _KopWriteDescriptorToDevice(Slot(ring, index), &d, 0, false);
}

// Words 2 and 3 stay as they are, so one template can be given a new address for each descriptor.
void SetAddress(Descriptor& d, uint64_t address) {
    d.Words[0] = static_cast<uint32_t>(address);
    d.Words[1] = static_cast<uint32_t>(address >> 32);
}

// Steps round the ring: with 8 descriptors, 6 gives 7 and 7 gives 0. An index already past the end
// also comes back to 0.
uint32_t Next(uint32_t index, uint32_t count) { return index + 1 >= count ? 0 : index + 1; }

// The head write-back word as the device left it.
uint32_t HeadWriteback(const KopDravoTxQueue* tx) {
    // A queue with no write-back word reports head 0, which the callers then treat as a real
    // position.
    uint32_t head = 0;
    if (tx->HeadWriteback != nullptr) KopKtoUMemcpy(&head, tx->HeadWriteback, sizeof(head));
    return head;
}

// The pool entry of an index, or null.
KOP_TRANSMIT_BUFFER* PoolEntry(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    if (handle->TransmitBuffers == nullptr || index >= handle->TransmitBufferCount) return nullptr;
    return &handle->TransmitBuffers[index];
}

// The tail register, or the software copy when the device answers an index outside the ring.
uint32_t TailIndex(KOP_ADAPTER_HANDLE handle, const KopDravoTxQueue* tx) {
    const uint32_t tail = Read(handle, tx->TailRegister);
    return tail < tx->DescriptorCount ? tail : tx->NextToUse % tx->DescriptorCount;
}

// Releases the buffer recorded at a descriptor (nothing when none is recorded).
void ReleaseAt(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t index, uint32_t queue) {
    if (tx->BufferIndexes[index] != KOP_DRAVO_NO_BUFFER) _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[index], queue);
}

// Free descriptors by the head and tail positions; releases the buffers behind the head.
uint32_t CountByHead(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue, uint32_t head) {
    // The tail is read afresh, while the head comes from the caller, which is how the head
    // register and the head write-back word can share this arithmetic. If either lies outside the
    // ring, the result is 0 and no buffer is released.
    const uint32_t count = tx->DescriptorCount;
    const uint32_t tail = Read(handle, tx->TailRegister);
    if (head >= count || tail >= count) {
        KopDebugPrint(kLogLoop, "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n", head,
                      count);
        return 0;
    }
    // One slot stays unused so that head equal to tail can only mean an empty ring. With 8
    // descriptors, head 6 and tail 2 give 3. Head 2 and tail 5 wrap below zero in unsigned
    // arithmetic, and adding 8 brings the result to 4. Head equal to tail gives 7.
    uint32_t free = head - tail - 1;
    if (tail >= head) {
        free += count;
        KopDebugPrint(kLogLoop, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head,
                      count, free);
    } else {
        KopDebugPrint(kLogLoop, "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head,
                      count, free);
    }
    // Walks backwards from the slot just behind the head, which the device finished last. The
    // limit of free steps keeps the walk out of the slots still in flight between head and tail:
    // with 8 descriptors, head 2 and tail 5 it visits 1, 0, 7 and 6 at most. It stops earlier at a
    // slot with no recorded buffer.
    uint32_t index = head == 0 ? count - 1 : head - 1;
    for (uint32_t walked = 0; walked < free; ++walked) {
        if (tx->BufferIndexes[index] == KOP_DRAVO_NO_BUFFER) break;
        ReleaseAt(handle, tx, index, queue);
        index = index == 0 ? count - 1 : index - 1;
    }
    return free;
}

// Free descriptors by the done bits written back, from next to use once round the ring.
uint32_t CountByWriteback(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue) {
    const uint32_t count = tx->DescriptorCount;
    // The slot at next to use is the oldest one once the ring has wrapped, so scanning from there
    // meets finished descriptors first and can stop at the first one still pending.
    uint32_t index = tx->NextToUse % count;
    uint32_t free = 0;
    for (uint32_t walked = 0; walked < count; ++walked, index = Next(index, count)) {
        const Descriptor d = Fetch(tx->Ring, index);
        // An all-zero descriptor counts as free, and there is no buffer release for it.
        if ((d.Words[0] | d.Words[1] | d.Words[2] | d.Words[3]) == 0) {
            ++free;
            continue;
        }
        // Context descriptors count as free whatever their done bit says; waiting for that bit
        // here would end the scan at them.
        if ((d.Words[2] & kTypeMask) == kTypeContext) {
            ++free;
            continue;
        }
        // The done bit is the point where the buffer recorded for the slot may go back to the
        // pool, since the device no longer reads from it.
        if ((d.Words[3] & kDone) != 0) {
            ReleaseAt(handle, tx, index, queue);
            ++free;
            continue;
        }
        KopDebugPrint(kLogLoop,
                      "Desc index %d not clean,                                             "
                      "TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                      index, free, d.Words[3], d.Words[2], d.Words[1], d.Words[0]);
        break;
    }
    // One slot is held back, as in CountByHead, so a ring of 8 clean descriptors reports 7. The
    // test for 0 prevents the subtraction from wrapping to a huge count.
    return free == 0 ? 0 : free - 1;
}

// The status word of a received descriptor (the link-security, IPsec, hash and tunnel bits of
// advanced descriptors are added by the receive itself).
uint32_t StatusWord(const Descriptor& d, bool advanced) {
    // Both layouts carry the same flags in the same order, only in a different word and from a
    // different base bit. A legacy word 3 of 0x0203 has bit 9 set, which is base 8 plus 1; the
    // pair {8, 1} turns that into status bit 8, and the result is 0x101.
    const uint32_t source = advanced ? d.Words[2] : d.Words[3];
    const uint32_t base = advanced ? 24 : 8;
    // (status bit, source bit above the base) in the order of the word's fields.
    constexpr uint32_t kMap[][2] = {{1, 0}, {8, 1}, {9, 3}, {10, 4}, {11, 5}, {5, 6}, {6, 7}};
    // Bit 0 is set without looking at the descriptor. The receive calls this for end-of-packet
    // descriptors and otherwise reports 0, so a nonzero word marks the end of a packet.
    uint32_t status = 1;
    for (const auto& pair : kMap)
        if ((source >> (base + pair[1])) & 1) status |= 1u << pair[0];
    return status;
}

bool RxDone(const Descriptor& d, bool advanced) { return ((advanced ? d.Words[2] : d.Words[3]) & kDone) != 0; }

void LogDescriptor(uint32_t mask, const Descriptor& d) {
    KopDebugPrint(mask, "RxDescriptor: \n");
    KopDebugPrint(mask, "LowPart: %08X, %08X\n", d.Words[1], d.Words[0]);
    KopDebugPrint(mask, "HighPart: %08X, %08X\n", d.Words[3], d.Words[2]);
}

// 1514 rounded to 64 gives 1536. For a value within unit - 1 of the 32-bit limit the sum wraps and
// the result is far too small, so a caller has to bound the value itself and not just the rounded
// result.
uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// ---- loading and transmitting ----

uint32_t _KopDravoLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                              uint32_t packet_size, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Loading fills buffers and descriptors but does not move the tail, so the device is told
    // nothing yet. _KopDravoTransmitPackets does that as a second step.
    KopDravoTxQueue* tx = TxQueueOf(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // A packet must fit one transmit buffer (and a packet size of 0 holds no packet).
    if (packets == nullptr || count == nullptr || packet_size == 0 || packet_size > handle->TransmitBufferSize ||
        total_size < packet_size)
        return KOP_INVALID_PARAMETER;
    uint32_t free = 0;
    KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    if (free == 0) return KOP_RESOURCE_UNAVAILABLE;

    // Only whole packets count: 1000 bytes at a packet size of 300 make 3 packets, and the last
    // 100 bytes are not loaded. The checks above ensure at least one.
    const uint32_t packet_count = total_size / packet_size;
    uint32_t* pool_indexes = static_cast<uint32_t*>(KopAllocateMemory(packet_count * 4, kPacketsFile, __LINE__));
    if (pool_indexes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // kAll takes every descriptor in the ring without regard to the free count, while any other
    // request is cut down to it. The caller's count is then overwritten with the number of
    // descriptors to be filled, which can differ from the number of packets.
    const uint32_t descriptors = *count == kAll ? tx->DescriptorCount : std::min(*count, free);
    *count = descriptors;

    uint32_t acquired = 0;
    // Each packet gets a pool buffer of its own. Running out is not an error as long as one was
    // acquired: the descriptors then cycle through the packets that did get a buffer.
    for (; acquired < packet_count; ++acquired) {
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        KOP_TRANSMIT_BUFFER* entry = index == KOP_TRANSMIT_BUFFER_NONE ? nullptr : PoolEntry(handle, index);
        if (entry == nullptr) break;
        pool_indexes[acquired] = index;
        KopUtoKMemcpy(entry->Address, packets + uint64_t{acquired} * packet_size, packet_size);
    }
    if (acquired == 0) {
        KopDebugPrint(kLogLoop, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n", acquired,
                      packet_count);
        // Nothing has been written to the ring at this point, so freeing the index list is all the
        // cleanup needed.
        KopFreeMemory(pool_indexes, kPacketsFile, __LINE__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    if (acquired < packet_count) {
        KopDebugPrint(kLogLoop,
                      "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned buffer will "
                      "be transmited\n",
                      acquired, packet_count);
    }

    Descriptor templ{};
    templ.Words[2] = (tx->DescriptorType != 0 ? kAdvancedEop : kLegacyEop) | (packet_size & 0xFFFF);
    // Loaded descriptors carry the done bit from the start, so a done-bit scan still takes them
    // for free slots. _KopDravoTransmitPackets clears the bit when it hands them over.
    templ.Words[3] = kDone;
    // Filling starts at the tail, the same position from which _KopDravoTransmitPackets sends. A
    // second load with no transmit in between therefore starts over the same descriptors.
    uint32_t index = TailIndex(handle, tx);
    for (uint32_t j = 0; j < descriptors; ++j) {
        KopDebugPrint(kLogLoop, "Copying buffer offset %d to descriptor index %d for packetsize %d\n", j % acquired,
                      index, packet_size);
        const uint32_t pool_index = pool_indexes[j % acquired];
        // The acquire accounts for the first descriptor that uses a buffer, and every further one
        // adds a reference, so that there is one hold for each later ReleaseAt. With 3 buffers and
        // 8 descriptors, the buffers end up used 3, 3 and 2 times.
        if (j >= acquired) _KopAddTransmitBufferReference(handle, pool_index, queue);
        tx->BufferIndexes[index] = pool_index;
        SetAddress(templ, handle->TransmitBuffers[pool_index].PhysicalAddress);
        Store(tx->Ring, index, templ);
        index = Next(index, tx->DescriptorCount);
    }
    // Buffers no descriptor took would stay held for ever: they go back to the pool.
    for (uint32_t i = descriptors; i < acquired; ++i) _KopReleaseTransmitBuffer(handle, &pool_indexes[i], queue);
    KopFreeMemory(pool_indexes, kPacketsFile, __LINE__);
    return KOP_SUCCESS;
}

uint32_t _KopDravoTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                  uint32_t packet_size, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoTxQueue* tx = TxQueueOf(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    // With packets given, the ring is loaded first and the count comes back from the load. Without
    // them, the descriptors already lying in the ring from the tail onwards are sent again,
    // limited by the free count.
    if (packets != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, count);
        KopDebugPrint(kLogLoop, "Packet Count from KopLoadPackets = %d\n", *count);
        if (status != KOP_SUCCESS) return status;
    } else {
        uint32_t free = 0;
        _KopGetTransmitDescriptorCountOnQueue(handle, queue, &free);
        *count = std::min(*count, free);
        KopDebugPrint(kLogLoop, "Packet Count = %d\n", *count);
    }
    const uint32_t ring_count = tx->DescriptorCount;
    // Advancing by a full ring would bring the tail back to where it started, which reads as
    // nothing to send. A ring of 512 therefore hands over at most 511 at a time.
    if (*count >= ring_count) *count = ring_count - 1;

    // The raw register is read here rather than through TailIndex, so that an index outside the
    // ring can be read again before the software copy is used.
    uint32_t index = Read(handle, tx->TailRegister);
    for (uint32_t tries = 0; tries < kTailRereads && index >= ring_count; ++tries) {
        KopDebugPrint(kLogTailRetry, "Index was invalid at %d re-reading Tail Offset\n", index);
        index = Read(handle, tx->TailRegister);
    }
    // A tail the device never gets right is not used: the software copy stands in for it.
    if (index >= ring_count) index = tx->NextToUse % ring_count;
    for (uint32_t i = 0; i < *count; ++i) {
        Descriptor d = Fetch(tx->Ring, index);
        // The bit has to be clear before the device gets the descriptor; otherwise the done-bit
        // scan could not tell a finished descriptor from one still waiting.
        d.Words[3] &= ~kDone;
        Store(tx->Ring, index, d);
        // The low 16 bits of dword 2 hold the packet length that the loaders put there.
        _KopDravoVirtCountPacket(handle, true, d.Words[2] & 0xFFFF);
        index = Next(index, ring_count);
    }
    // Written once, after every descriptor has been stored, because moving the tail lets the
    // device fetch them. The index is one past the last descriptor sent and becomes the next free
    // position.
    Write(handle, tx->TailRegister, index);
    tx->NextToUse = index;
    return KOP_SUCCESS;
}

// ---- blast ----

uint32_t _KopDravoAllocateTxBlastResources(KOP_ADAPTER_HANDLE handle, uint32_t packet_size, uint32_t* descriptor_count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor_count == nullptr || packet_size == 0) return KOP_INVALID_PARAMETER;
    const uint32_t buffer_size = _KopDravoBufferSize();
    const uint32_t stride = RoundUp(packet_size, kBlastStrideUnit);
    // A packet larger than one buffer cannot be blasted (and would leave no packet per buffer).
    if (packet_size > buffer_size || stride > buffer_size) return KOP_NOT_ENOUGH_SPACE;
    // Arguments are checked before this line because it gives up the current transmit resources.
    // Any failure from here on has to rebuild the ordinary ones before returning.
    _KopDravoFreeTransmitResources(handle);

    const uint32_t queues = state->tx_queue_count;
    // Splits the request evenly, rounding up, and then rounds each share up to a multiple of 8.
    // For 1000 descriptors on 3 queues the share is 334, per_queue becomes 336, and the caller's
    // count is raised to 1008. The sums are done in 64 bits and capped on the way back to 32.
    const uint64_t share = queues == 0 ? 0 : (uint64_t{*descriptor_count} + queues - 1) / queues;
    const uint32_t per_queue = static_cast<uint32_t>(std::min<uint64_t>((share + 7) / 8 * 8, 0xFFFFFFF8u));
    *descriptor_count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{queues} * per_queue, 0xFFFFFFFFu));
    // At least 1, since the stride was checked against the buffer size. With a 2048-byte buffer
    // and a stride of 128 there are 16 packets per buffer, so 336 descriptors need 21 buffers per
    // queue.
    const uint32_t per_buffer = buffer_size / stride;
    const uint32_t buffers = queues * ((per_queue + per_buffer - 1) / per_buffer);
    KopDebugPrint(kLogMemory,
                  "In _KopDravoAllocateTxBlastResources: Going to allocate (%d) Buffers for (%d) Descriptor Per (%d)for "
                  "custom Blasting Q\n",
                  buffers, per_queue, queues);

    uint32_t status = KOP_SUCCESS;
    const uint32_t limit = handle->MacType == KOP_DRAVO_FAMILY_OLVAN ? kBlastMaxOlvan : kBlastMax;
    // Two limits apply to each ring: the descriptor count allowed for the MAC type, and the
    // largest single DMA allocation.
    if (per_queue > limit || uint64_t{per_queue} * KOP_DRAVO_DESCRIPTOR_BYTES > KopGetMaximumDmaAllocationSize()) {
        KopDebugPrint(kLogMemory,
                      "Error in _KopDravoAllocateTxBlastResources: Cannot allocate so many desriptors (%d) in a Q\n",
                      per_queue);
        status = KOP_NOT_ENOUGH_SPACE;
    }
    // The status is part of the loop condition, so the first queue that fails ends the loop, and
    // the packet buffers are then not allocated either.
    for (uint32_t queue = 0; status == KOP_SUCCESS && queue < queues && state->tx_queues != nullptr; ++queue) {
        status = _KopDravoAllocateTransmitResourcesPerQueue(handle, per_queue, &state->tx_queues[queue].tx);
        if (status != KOP_SUCCESS)
            KopDebugPrint(kLogMemory,
                          "Error in _KopDravoAllocateTxBlastResources: Cannot allocate so many queus stopped at Q %i\n",
                          queue);
    }
    if (status == KOP_SUCCESS && _KopAllocateTransmitBuffers(handle, buffers, buffer_size, 0) != KOP_SUCCESS)
        status = KOP_RESOURCE_ALLOCATION_FAILED;
    // Queues allocated before the failure are freed too. The default resources are then rebuilt
    // and the rings reset, while the caller still receives the original error.
    if (status != KOP_SUCCESS) {
        _KopDravoFreeTransmitResources(handle);
        _KopDravoAllocateTransmitResources(handle, kAll, 0);
        _KopDravoResetTxRings(handle);
        return status;
    }
    // Starting position for _KopDravoLoadBlastPacket, which walks slots within a buffer, then
    // buffers, then queues. A nonzero blast_packets_per_buffer is also what tells that function
    // blast resources exist.
    state->blast_slot = 0;
    state->blast_packets_per_buffer = per_buffer;
    state->blast_stride = stride;
    state->current_tx_queue = 0;
    // The new rings replace the freed ones in the device before anything is sent on them.
    _KopDravoResetTxRings(handle);
    return KOP_SUCCESS;
}

uint32_t _KopDravoLoadBlastPacket(KOP_ADAPTER_HANDLE handle, uint8_t* packet, uint32_t size) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The load position lives in the family state and the handle, not in the arguments, so
    // successive calls fill successive descriptors. Once current_tx_queue passes the last queue,
    // this lookup returns null and the call is refused.
    KopDravoTxQueue* tx = TxQueueOf(state, state->current_tx_queue);
    KOP_TRANSMIT_BUFFER* entry = PoolEntry(handle, handle->TransmitBufferIndex);
    // Without blast resources (or past their last descriptor) there is nowhere to load to; a packet
    // larger than its slot would run into the next one.
    if (tx == nullptr || entry == nullptr || packet == nullptr || state->blast_packets_per_buffer == 0 ||
        size > state->blast_stride)
        return KOP_INVALID_PARAMETER;
    const uint32_t index = tx->NextToUse % tx->DescriptorCount;
    // Several packets share one buffer, each at a multiple of the stride: slot 3 at a stride of
    // 128 starts at byte 384. The same offset is applied to the virtual and the physical address,
    // so the descriptor points at the bytes just copied.
    const uint32_t offset = state->blast_slot * state->blast_stride;
    tx->BufferIndexes[index] = index;
    KopDebugPrint(kLogLoop, "Reading Packet #%d to Buffer #%d offset #%d packets in the Buffer\n", index,
                  handle->TransmitBufferIndex, state->blast_slot);
    KopUtoKMemcpy(static_cast<uint8_t*>(entry->Address) + offset, packet, size);
    const uint64_t physical = entry->PhysicalAddress + offset;
    Descriptor d{};
    SetAddress(d, physical);
    d.Words[2] = (tx->DescriptorType != 0 ? kAdvancedEop : kLegacyEop) | size;
    d.Words[3] = kDone;
    Store(tx->Ring, index, d);
    KopDebugPrint(kLogMemory, "Updating desc #%d Phyaddr  0x%016llX to Buffer #%d in offset #%d Phyadd 0x%016llX\n", index,
                  static_cast<unsigned long long>(physical), handle->TransmitBufferIndex, offset,
                  static_cast<unsigned long long>(entry->PhysicalAddress));
    KopDebugPrint(kLogMemory, "Assign descriptor #%d from Q #%d Phy addr: 0x%016llX Virt addr: %p\n", index,
                  state->current_tx_queue, static_cast<unsigned long long>(tx->RingPhysical),
                  static_cast<void*>(Slot(tx->Ring, index)));
    // The buffer index moves on only when the last slot of the buffer is taken.
    if (++state->blast_slot >= state->blast_packets_per_buffer) {
        state->blast_slot = 0;
        ++handle->TransmitBufferIndex;
    }
    tx->NextToUse = index + 1;
    // A full ring resets its own position to 0 and loading continues on the next queue. No tail is
    // written here; _KopDravoBlastTransmitPackets starts the sending.
    if (tx->NextToUse >= tx->DescriptorCount) {
        tx->NextToUse = 0;
        ++state->current_tx_queue;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoBlastTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoTxQueue* tx = TxQueueOf(state, queue);
    if (tx == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t ring_count = tx->DescriptorCount;
    // Puts the tail one slot behind the head, handing over everything but one descriptor as it
    // lies in the ring. With 512 descriptors, head 0 gives tail 511 and head 10 gives tail 9, and
    // the count is 511 in both cases. Adding ring_count before subtracting keeps the unsigned
    // arithmetic from wrapping.
    const uint32_t head = HeadWriteback(tx) % ring_count;
    const uint32_t tail = (ring_count + head - 1) % ring_count;
    Write(handle, tx->TailRegister, tail);
    tx->NextToUse = tail;
    *count = (ring_count + tail - head) % ring_count;
    return KOP_SUCCESS;
}

// ---- single-buffer sends ----

uint32_t _KopDravoTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                   uint32_t size, uint32_t* /*flags*/, void* descriptor) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr) return KOP_INVALID_PARAMETER;
    KopDravoTxQueue* tx = TxQueueOf(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // The work is done on a local copy, so the caller's descriptor keeps its contents and needs no
    // particular alignment.
    Descriptor d{};
    std::memcpy(&d, descriptor, sizeof(d));
    const uint32_t type = d.Words[2] & kTypeMask;
    const bool context = type == kTypeContext;
    const bool advanced = type == kTypeAdvancedData;
    // The data go into one transmit buffer.
    if (data != nullptr && !context && size > handle->TransmitBufferSize) return KOP_INVALID_PARAMETER;

    uint32_t free = 0;
    // A send with data needs a buffer as well as a descriptor and so asks for the resource count;
    // one without data asks for free descriptors alone.
    if (data != nullptr) {
        _KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    } else {
        _KopDravoGetTransmitDescriptorCountOnQueue(handle, queue, &free);
    }
    tx->Available = free;
    if (free < kMinimumFree && !(free == kMinimumFree - 1 && (d.Words[2] & kEndOfPacket) != 0))
        return KOP_RESOURCE_UNAVAILABLE;

    const uint32_t index = tx->NextToUse % tx->DescriptorCount;
    // A context descriptor describes settings, not payload, so it takes no buffer even when data
    // is passed along with it.
    if (data != nullptr && !context) {
        const uint32_t pool_index = _KopAcquireTransmitBuffer(handle, queue);
        KOP_TRANSMIT_BUFFER* entry = pool_index == KOP_TRANSMIT_BUFFER_NONE ? nullptr : PoolEntry(handle, pool_index);
        // Leaves before the ring, the next position or the tail has changed, so the caller can
        // simply try again later.
        if (entry == nullptr) return KOP_RESOURCE_UNAVAILABLE;
        tx->BufferIndexes[index] = pool_index;
        KopUtoKMemcpy(entry->Address, data, size);
        SetAddress(d, entry->PhysicalAddress);
        if (!advanced) {
            // The length is merged in with OR, so the low bits of dword 2 must be 0 on entry.
            // Clearing the low byte of dword 3 removes a stale done bit but keeps a VLAN tag in
            // the upper half.
            d.Words[2] |= size;
            d.Words[3] &= ~0xFFu;
        } else {
            // Here the length field is replaced, so a leftover length in the caller's descriptor
            // does no harm.
            d.Words[2] = (d.Words[2] & 0xFFFF0000) | (size & 0xFFFF);
            const KOP_TX_OFFLOAD_CONTEXT& offload = handle->TxOffloadContext;
            const bool segmented = (handle->OffloadMode & kOffloadTso) != 0 && (offload.HeaderFlags & kHeaderTcp) != 0;
            // The payload length starts at bit 14: 1514 bytes add 0x17A8000. It is merged with OR,
            // and for segmented TCP it is left out so that dword 3 keeps what the caller put
            // there.
            if (!segmented) d.Words[3] |= size << kPayloadShift;
            d.Words[3] &= ~0xFu;
        }
    }
    // The descriptor must be in the ring before the tail write below, which makes it visible to
    // the device. The tail comes from the software position, not from a register read.
    Store(tx->Ring, index, d);
    tx->NextToUse = Next(index, tx->DescriptorCount);
    Write(handle, tx->TailRegister, tx->NextToUse);
    _KopDravoVirtCountPacket(handle, true, size);
    return KOP_SUCCESS;
}

uint32_t _KopDravoTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                      uint32_t* flags) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoTxQueue* tx = TxQueueOf(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // With no flags given, the buffer is taken as a complete packet.
    const bool end = flags == nullptr || (*flags & kFlagEndOfPacket) != 0;
    Descriptor d{};
    if (tx->DescriptorType != 0) {
        d.Words[2] = end ? kAdvancedEop : kAdvancedNoEop;
        if (handle->OffloadMode != 0 && handle->TxOffloadContext.HeaderFlags != 0) {
            // The byte after the IPsec command is the offload's scratch for this one send.
            reinterpret_cast<uint8_t*>(&handle->TxOffloadContext)[KOP_DRAVO_CONTEXT_IPSEC_COMMAND + 1] = 0;
            Descriptor context{};
            uint8_t need_context = 0;
            const uint32_t status =
                _KopDravoSetupOffloadInDescriptors(handle, queue, d.Words, context.Words, &need_context);
            // The context descriptor is queued by a separate send ahead of the data descriptor,
            // because the device applies a context to descriptors that follow it. That send uses
            // up a ring slot and moves the next position.
            if (status == KOP_SUCCESS && need_context != 0 &&
                KopTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, &context) != KOP_SUCCESS) {
                KopDebugPrint(kLogContext, "ERROR: Failed to transmit context descriptor.\n");
            }
        }
    } else {
        d.Words[2] = end ? kLegacyEop : kLegacyNoEop;
        // The flags word carries the VLAN tag in its upper half. Flags of 0x00640005 (end of
        // packet, VLAN, tag 0x64) give dword 2 = 0x4B000000 and dword 3 = 0x00640000.
        if (flags != nullptr && (*flags & kFlagVlan) != 0) {
            d.Words[2] |= kLegacyVlan;
            d.Words[3] = *flags & 0xFFFF0000;
        }
    }
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, data, size, flags, &d);
}

// With null data no buffer is acquired and the descriptor goes into the ring exactly as passed, so
// the caller must have filled in address and length.
uint32_t _KopDravoTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, descriptor);
}

uint32_t _KopDravoWaitForTransmitCompletion(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t tries,
                                            uint32_t queue) {
    const uint32_t count = tx->DescriptorCount;
    // Read once before the loop: the wait is for the device to reach the tail as it stood on
    // entry.
    const uint32_t tail = Read(handle, tx->TailRegister);
    // The descriptor sent last is the one before next to use; when that has wrapped to 0, it is
    // the last of the ring.
    const uint32_t last = tx->NextToUse == 0 ? count - 1 : (tx->NextToUse - 1) % count;
    const bool head_writeback = handle->ResourceCalculationMethod[0] == kMethodHeadWriteback;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        // With head write-back, the send is finished once the head has caught up with the tail.
        // Any other method polls the done bit of the last descriptor, which works only if the bit
        // was clear when it was sent.
        const bool finished =
            head_writeback ? HeadWriteback(tx) == tail : (Fetch(tx->Ring, last).Words[3] & kDone) != 0;
        if (finished) {
            // The head write-back method returns the buffer at the head position; the descriptor
            // method the first entry. The next free count returns the rest.
            const uint32_t entry = head_writeback ? (tail < count ? tail : 0) : 0;
            ReleaseAt(handle, tx, entry, queue);
            return KOP_SUCCESS;
        }
        // The delay follows each failed check, so tries is roughly the timeout in microseconds.
        // With 0 tries the function reports a timeout without looking. A timeout releases no
        // buffer here.
        KopDelayMicroseconds(kWaitIntervalUs);
    }
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

uint32_t _KopDravoTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                uint32_t size, uint32_t tries, uint32_t* flags) {
    const uint32_t status = KopTransmitDataOnQueue(handle, queue, data, size, flags);
    if (status != KOP_SUCCESS) return status;
    // The queue record is looked up after the send, since the wait relies on the next position
    // that the send has just advanced.
    KopDravoTxQueue* tx = TxQueueOf(_KopDravoGetValidFamilyState(handle), queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    return _KopDravoWaitForTransmitCompletion(handle, tx, tries, queue);
}

uint32_t _KopDravoTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                       uint32_t size, uint32_t tries, uint32_t* /*flags*/,
                                                       void* descriptor) {
    const uint32_t status = KopTransmitDataAndDescriptorOnQueue(handle, queue, data, size, nullptr, descriptor);
    if (status != KOP_SUCCESS) return status;
    KopDravoTxQueue* tx = TxQueueOf(_KopDravoGetValidFamilyState(handle), queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    return _KopDravoWaitForTransmitCompletion(handle, tx, tries, queue);
}

// ---- resource counts ----

uint32_t _KopDravoGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kLogLoop, "In _KopDravoGetTransmitDescriptorCountOnQueue function (TX Queue = %X)\n", queue);
    KopDravoTxQueue* tx = TxQueueOf(state, queue);
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // Counting is also how finished buffers return to the pool: both helpers release them as they
    // go, so calling this changes the queue.
    uint32_t free = 0;
    switch (handle->ResourceCalculationMethod[0]) {
        case kMethodHeadWriteback: {
            KopDebugPrint(kLogLoop, "Using Head-Writeback to calculate TX resource count\n");
            free = CountByHead(handle, tx, queue, HeadWriteback(tx));
            break;
        }
        case kMethodHeadTail:
            KopDebugPrint(kLogLoop, "Using Head/Tail position for TX resource count\n");
            free = CountByHead(handle, tx, queue, Read(handle, tx->HeadRegister));
            break;
        default:
            KopDebugPrint(kLogLoop, "Using Writeback for TX resource count\n");
            free = CountByWriteback(handle, tx, queue);
            break;
    }
    // Tested after the count on purpose of order: a null pointer still gets finished buffers
    // released before the error is returned.
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kLogLoop, "%d TX resources available\n", free);
    *count = free;
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoRxQueue* rx = RxQueueOf(state, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t ring_count = rx->DescriptorCount;
    uint32_t waiting = 0;
    if (handle->ResourceCalculationMethod[1] == kMethodHeadTail) {
        const uint32_t head = Read(handle, rx->HeadRegister);
        const uint32_t tail = Read(handle, rx->TailRegister);
        // Positions outside the ring say nothing about it.
        if (head < ring_count && tail < ring_count) waiting = head - tail + (tail >= head ? ring_count : 0);
    } else {
        const bool advanced = rx->DescriptorType != 0;
        uint32_t index = rx->NextToCheck % ring_count;
        // Counts from the next descriptor to check up to the first one not done. The bound ends
        // the loop when the whole ring is waiting, where the done bits alone would keep it going
        // round.
        while (waiting < ring_count && RxDone(Fetch(rx->Ring, index), advanced)) {
            ++waiting;
            index = Next(index, ring_count);
        }
    }
    // Recorded in the queue even when the caller passed no place for the count.
    rx->ResourceCount = waiting;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = waiting;
    return KOP_SUCCESS;
}

// ---- receiving ----

uint32_t _KopDravoGetRxSecurityStatus(KOP_ADAPTER_HANDLE /*handle*/, const void* descriptor, uint32_t* status) {
    if (descriptor == nullptr || status == nullptr) return KOP_FEATURE_NOT_ENABLED_HW;
    Descriptor d{};
    std::memcpy(&d, descriptor, sizeof(d));
    // With bit 17 clear there is nothing to report: the caller's status word is left as it is, and
    // that is a success.
    if ((d.Words[2] & (1u << 17)) == 0) return KOP_SUCCESS;
    LogDescriptor(kLogSecurity, d);
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "StatusError = %08X\n", d.Words[2]);
    // Exactly one bit is added to what the word already holds: bit 27 gives status bit 13,
    // otherwise bit 28 gives bit 14, otherwise bit 12. Bit 27 wins when both are set.
    if (d.Words[2] & (1u << 27)) {
        *status |= 1u << 13;
    } else if (d.Words[2] & (1u << 28)) {
        *status |= 1u << 14;
    } else {
        *status |= 1u << 12;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoGiveRxDescriptorBack(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index) {
    KopDravoRxQueue* rx = RxQueueOf(_KopDravoGetValidFamilyState(handle), queue);
    if (rx == nullptr || index >= rx->DescriptorCount) return KOP_RESOURCE_UNAVAILABLE;
    Descriptor d = Fetch(rx->Ring, index);
    // Keeps the descriptor as the device wrote it, because the lines below overwrite it for reuse.
    if (rx->DescriptorCopies != nullptr) std::memcpy(Slot(rx->DescriptorCopies, index), &d, sizeof(d));
    // Clearing these words removes the old done bit. Left in place, it would make the same slot
    // look like a newly received packet on the next pass.
    d.Words[2] = 0;
    d.Words[3] = 0;
    SetAddress(d, rx->BufferPhysical[index]);
    // The advanced layout gets the buffer address in both halves. Dword 2 is also where RxDone
    // looks for the done bit, so the buffer address has to be even for the slot to read as empty.
    if (rx->DescriptorType != 0) {
        d.Words[2] = d.Words[0];
        d.Words[3] = d.Words[1];
    }
    Store(rx->Ring, index, d);
    // The tail is set to the slot just returned, not the one after it, and only once the fresh
    // descriptor is stored. The next check then moves to the following slot, so descriptors should
    // be given back in ring order.
    Write(handle, rx->TailRegister, index);
    rx->NextToCheck = Next(index, rx->DescriptorCount);
    return KOP_SUCCESS;
}

uint32_t _KopDravoReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                  uint32_t* length, uint32_t* status, void* descriptor) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kLogLoop, "In KopReceiveDataAndDescriptorOnQueue function (RX Queue = %X)\n", queue);
    KopDravoRxQueue* rx = RxQueueOf(state, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t index = rx->NextToCheck % rx->DescriptorCount;
    const Descriptor d = Fetch(rx->Ring, index);
    const bool advanced = rx->DescriptorType != 0;
    const bool end = ((advanced ? d.Words[2] : d.Words[3]) & 2) != 0;

    // The status is written before the done test below, so it also changes when no packet is
    // ready. Callers should go by the return value first.
    if (status != nullptr) {
        uint32_t word = end ? StatusWord(d, advanced) : 0;
        if (end && !advanced && (d.Words[3] & 0x8) != 0) {
            word |= d.Words[3] & 0xFFFF0000;
            KopDebugPrint(kLogLoop, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", d.Words[3] >> 16);
        }
        if (end && advanced) {
            const KOP_MAC_TYPE mac = handle->MacType;
            // A range test on the enum, so it depends on the order in which the MAC types are
            // declared.
            if (mac >= KOP_DRAVO_FAMILY_NERIT && mac < KOP_DRAVO_FAMILY_VF) {
                // Bits 12 and 13 of dword 0 decide which status field the result goes to. If
                // either is set, bit 27 gives status bit 17, bit 28 gives bit 18 and neither gives
                // bit 16; otherwise the helper reports in bits 12 to 14.
                if ((d.Words[2] & (1u << 17)) != 0 && (d.Words[0] & 0x3000) != 0) {
                    word |= (d.Words[2] & (1u << 27)) ? 1u << 17 : (d.Words[2] & (1u << 28)) ? 1u << 18 : 1u << 16;
                } else {
                    _KopDravoGetRxSecurityStatus(handle, &d, &word);
                }
            }
            // A nonzero hash type goes to status bits 23 to 26, and dword 1 then holds the hash
            // itself. LastRssHash keeps its older value when a packet has no hash.
            const uint32_t hash_type = d.Words[0] & 0xF;
            if (hash_type != 0) {
                word |= hash_type << 23;
                handle->LastRssHash = d.Words[1];
            }
            if ((handle->OffloadMode & kOffloadSteerplan) != 0 && (d.Words[2] & 0x4) == 0) LogDescriptor(kLogSecurity, d);
            // Bit 15 of dword 0 makes bits 4 to 6 valid, and they move to status bits 20 to 22. A
            // dword 0 of 0x8030 therefore adds 0x300000.
            if ((d.Words[0] & 0x8000) != 0) word |= (d.Words[0] >> 4 & 7) << 20;
        }
        *status = word;
    }
    // Returns with the ring and the check position untouched, so the caller can poll again for the
    // same slot.
    if (!RxDone(d, advanced)) {
        KopDebugPrint(kLogLoop, "KopDravoReceiveDataAndDescriptor: Resource not available.  Queue = %X\n", queue);
        const uint64_t physical = rx->RingPhysical + uint64_t{index} * KOP_DRAVO_DESCRIPTOR_BYTES;
        KopDebugPrint(kLogLoop, "Descriptor Physical:  %08X'%08X\n", static_cast<uint32_t>(physical >> 32),
                      static_cast<uint32_t>(physical));
        return KOP_RESOURCE_UNAVAILABLE;
    }
    const uint32_t packet_length = advanced ? d.Words[3] & 0xFFFF : d.Words[2] & 0xFFFF;
    // With no buffer, no length or a length of 0, nothing is copied and the length is not updated,
    // yet the packet is still consumed further down.
    if (buffer != nullptr && length != nullptr && *length != 0) {
        // Never more than the receive buffer holds, whatever the descriptor claims.
        uint32_t copy = std::min({*length, packet_length, _KopDravoBufferSize()});
        // A limit of 0 means no extra limit. The length reported back is the number of bytes
        // copied, so a shortened packet shows its full length only in the descriptor.
        if (handle->RxCopyLimit != 0) copy = std::min(copy, handle->RxCopyLimit);
        KopKtoUMemcpy(buffer, rx->Buffers[index], copy);
        *length = copy;
        KopDebugPrint(kLogLoop, "%d) Length of packet = %d\n", index, packet_length);
        KopDebugPrint(kLogLoop, "%d) Buffer Address: %08X'%08X\n", index,
                      static_cast<uint32_t>(rx->BufferPhysical[index] >> 32), static_cast<uint32_t>(rx->BufferPhysical[index]));
        KopDebugPrint(kLogLoop, "%d) Raw Fields: %08X'%08X\n", index, d.Words[3], d.Words[2]);
    }
    if (descriptor != nullptr) std::memcpy(descriptor, &d, sizeof(d));
    // Must come after the copy: once the slot is returned, the device may write a new packet into
    // the same buffer. The packet counter below takes the full length, not the copied one.
    _KopDravoGiveRxDescriptorBack(handle, queue, index);
    _KopDravoVirtCountPacket(handle, false, packet_length);
    return KOP_SUCCESS;
}

uint32_t _KopDravoReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* length,
                                     uint32_t* status) {
    return KopReceiveDataAndDescriptorOnQueue(handle, queue, buffer, length, status, nullptr);
}

// ---- shared with the complemented-descriptor paths of the first olvan revision ----

uint32_t _KopDravoCountFreeByHead(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue, uint32_t head) {
    // Gives other sources access to the file-local count, including its release of buffers behind
    // the head. The caller supplies the head and must pass a queue with a usable ring.
    return CountByHead(handle, tx, queue, head);
}

uint32_t _KopDravoRxStatusBits(const void* descriptor, bool advanced) {
    // The bytes are copied because the pointer may not be aligned for 32-bit reads. The caller
    // should already have seen the end-of-packet bit, as StatusWord sets bit 0 regardless.
    Descriptor d{};
    std::memcpy(&d, descriptor, sizeof(d));
    return StatusWord(d, advanced);
}
