// Adapter module 3: the queue records of a 10G physical function: allocating and freeing rings,
// head write-back words and receive buffers, the record copies, queue and descriptor counts, the
// descriptor type, the resource-calculation method, the packet-buffer FIFO split and the move of
// receive resources between queues.
#include "dravo_txrx.h"

#include <cstring>

#include "kopdebug.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "kopstatus.h"

namespace {

constexpr const char* kTxrxFile = "adapters/module3/dravo_txrx";
constexpr uint32_t kTxrxMemoryLog = KOP_DEBUG_MEMORY;
constexpr uint32_t kTxrxSetupLog = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
// Upper bound in bytes for one packet buffer, in both directions.
constexpr uint32_t kTxrxMaxBuffer = 16384;
constexpr uint32_t kTxrxRingAlignment = 4096;
constexpr uint32_t kTxrxHeadAlignment = 16;
// A count of all ones asks for the default, just as a count of 0 does.
constexpr uint32_t kTxrxDefault = 0xFFFFFFFF;
// Applies only when the per-queue function is called directly without a count. The call for all
// queues passes 32 for queue 0 and 8 for the others.
constexpr uint32_t kTxrxTxPerQueueDefault = 64;
constexpr uint32_t kTxrxTxFirstQueueDefault = 32;
constexpr uint32_t kTxrxOtherQueueDefault = 8;
constexpr uint32_t kTxrxRxFirstQueueDefault = 64;
constexpr uint32_t kTxrxPoolMinimum = 64;

constexpr uint32_t kTxrxTxPacketBuffer = 0x0CC00;
constexpr uint32_t kTxrxRxPacketBuffer = 0x03C00;
// The size field covers bits 10 to 19, so a byte count can be stored in place as long as it is a
// multiple of 1 KB and below 1 MB.
constexpr uint32_t kTxrxPacketBufferSize = 0xFFC00;

constexpr uint32_t kTxrxMethodDefault = 0;
// The three methods from here on are single bits, which lets _KopDravoGetSupportedResourceMethods
// report them as a mask.
constexpr uint32_t kTxrxMethodWriteback = 1;
constexpr uint32_t kTxrxMethodHeadTail = 2;
constexpr uint32_t kTxrxMethodHeadWriteback = 4;

bool TxrxExplicit(uint32_t count) { return count != 0 && count != kTxrxDefault; }

// Rounds up to a multiple of 8: 9 becomes 16 and 64 stays 64. Counts from 0xFFFFFFF9 upwards wrap
// to 0, which is why the allocators test for zero after rounding.
uint32_t TxrxRound(uint32_t count) { return (count + 7u) & ~7u; }

uint32_t TxrxHigh(uint64_t physical) { return static_cast<uint32_t>(physical >> 32); }
uint32_t TxrxLow(uint64_t physical) { return static_cast<uint32_t>(physical); }

// Null stands for a missing state, a missing queue array and an index past the end alike, so
// callers can pass an unchecked state and test only the result.
KopDravoRxQueue* TxrxRxRecord(KopDravoFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return nullptr;
    return &state->rx_queues[queue].rx;
}

KopDravoTxQueue* TxrxTxRecord(KopDravoFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->tx_queues == nullptr || queue >= state->tx_queue_count) return nullptr;
    return &state->tx_queues[queue].tx;
}

// Everything a receive record holds, given back; the record keeps its registers and type.
void TxrxFreeRxRecord(KOP_ADAPTER_HANDLE handle, KopDravoRxQueue* rx) {
    if (rx->Ring != nullptr) {
        KopDebugPrint(kTxrxMemoryLog, "Freeing RX descriptors.\n");
        KopFreeDeviceDmaMemory(handle, rx->Ring, kTxrxFile, __LINE__);
    }
    // The pointer and its bus address are cleared together, because the allocation query takes a
    // zero RingPhysical to mean that there is no ring.
    rx->Ring = nullptr;
    rx->RingPhysical = 0;
    if (rx->Buffers != nullptr) {
        // BufferCount must still be the count the array was made with. It is set to 0 only at the
        // end, after the walk.
        for (uint32_t i = 0; i < rx->BufferCount; ++i) {
            // Empty slots are expected here, since an allocation that failed halfway comes through
            // this path.
            if (rx->Buffers[i] != nullptr) KopFreeDeviceDmaMemory(handle, rx->Buffers[i], kTxrxFile, __LINE__);
            rx->Buffers[i] = nullptr;
        }
        KopDebugPrint(kTxrxMemoryLog, "Freeing RX buffers.\n");
        KopFreeMemory(rx->Buffers, kTxrxFile, __LINE__);
        rx->Buffers = nullptr;
    }
    KopFreeMemory(rx->BufferPhysical, kTxrxFile, __LINE__);
    rx->BufferPhysical = nullptr;
    KopFreeMemory(rx->DescriptorCopies, kTxrxFile, __LINE__);
    rx->DescriptorCopies = nullptr;
    rx->BufferCount = 0;
}

// Writes the size field of the eight packet-buffer size registers from base; a register is written
// only when its field changes.
void TxrxWritePacketBuffers(KOP_ADAPTER_HANDLE handle, uint32_t base, const uint32_t (&sizes)[8]) {
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t value = 0;
        KopReadMacRegister32(handle, base + 4 * i, &value);
        // Anything outside the size field is dropped, so a share that isn't a multiple of 1 KB is
        // rounded down.
        const uint32_t size = sizes[i] & kTxrxPacketBufferSize;
        if ((value & kTxrxPacketBufferSize) == size) continue;
        // Bits outside the size field keep the value just read.
        KopWriteMacRegister32(handle, base + 4 * i, (value & ~kTxrxPacketBufferSize) | size);
    }
}

// The FIFO split of one direction; false for a mode that has none.
bool TxrxFifoSizes(uint32_t mode, uint32_t total, uint32_t (&sizes)[8]) {
    // Buffers that a mode doesn't use must end at size 0. Mode 0 relies on this for buffers 1 to 7
    // and mode 2 for buffers 4 to 7.
    for (uint32_t& size : sizes) size = 0;
    switch (mode) {
        case 0:
            sizes[0] = total;
            return true;
        case 1:
            // A total of 384 KB, 393216 bytes, gives eight buffers of 49152 bytes, or 48 KB each.
            for (uint32_t& size : sizes) size = total / 8;
            return true;
        case 2:
            for (uint32_t i = 0; i < 4; ++i) sizes[i] = total / 4;
            return true;
        default:
            return false;
    }
}

// The divisors join the split and the change to KB: 393216 / 8192 logs 48K for eight buffers, and
// 393216 / 4096 logs 96K for four.
void TxrxLogFifo(const char* direction, uint32_t mode, uint32_t total) {
    if (mode == 0) KopDebugPrint(kTxrxSetupLog, "Setting %s FIFO size to %dK\n", direction, total / 1024);
    if (mode == 1) KopDebugPrint(kTxrxSetupLog, "Setting %s FIFO size to 8 buffers of %dK\n", direction, total / 8192);
    if (mode == 2) KopDebugPrint(kTxrxSetupLog, "Setting %s FIFO size to 4 buffers of %dK\n", direction, total / 4096);
}

}  // namespace

// Takes the smaller of the platform's largest DMA allocation and 16 KB. Allocation and later
// clearing of receive buffers both use this size, so it must not grow while buffers are held.
uint32_t _KopDravoBufferSize() {
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    return dma < kTxrxMaxBuffer ? dma : kTxrxMaxBuffer;
}

// Each transmit queue has a block of 0x40 bytes: offset 0x10 of queue 1 is 0x06000 + 0x40 + 0x10 =
// 0x06050.
uint32_t _KopDravoTxQueueRegister(uint32_t queue, uint32_t offset) { return 0x06000 + 0x40 * queue + offset; }

// The receive blocks lie in two separate ranges. Queue 63 starts at 0x01FC0, the last block of the
// first range, and queue 64 starts the second at 0x0D000.
uint32_t _KopDravoRxQueueRegister(uint32_t queue, uint32_t offset) {
    if (queue < 64) return 0x01000 + 0x40 * queue + offset;
    return 0x0D000 + 0x40 * (queue - 64) + offset;
}

// ---- allocation and release ----

uint32_t _KopDravoAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, KopDravoTxQueue* tx) {
    bool failed = false;
    // A ring that is already there is kept with its descriptor count, and the requested count is
    // then ignored.
    if (tx->Ring == nullptr) {
        const uint32_t requested = TxrxExplicit(count) ? count : kTxrxTxPerQueueDefault;
        KopDebugPrint(kTxrxMemoryLog, "KopDravoAllocateTransmitResources: AllocationAmount is %d", requested);
        const uint32_t descriptors = TxrxRound(requested);
        // Reached when rounding wrapped to zero, since a requested count of 0 has already been
        // replaced by the default.
        if (descriptors == 0) {
            KopDebugPrint(kTxrxMemoryLog, "TX descriptor count is zero - skipping allocation.\n");
            failed = true;
        } else {
            tx->DescriptorCount = descriptors;
            tx->Ring = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(
                handle, descriptors * KOP_DRAVO_DESCRIPTOR_BYTES, kTxrxRingAlignment, &tx->RingPhysical, kTxrxFile,
                __LINE__));
            KopDebugPrint(kTxrxMemoryLog, "TX descriptor ring at physical addr: 0x%08X'%08X\n",
                          TxrxHigh(tx->RingPhysical), TxrxLow(tx->RingPhysical));
            // An index array left from an earlier ring is released first, because its length
            // belongs to the old descriptor count.
            KopFreeMemory(tx->BufferIndexes, kTxrxFile, __LINE__);
            tx->BufferIndexes = static_cast<uint32_t*>(
                KopAllocateMemory(descriptors * static_cast<uint32_t>(sizeof(uint32_t)), kTxrxFile, __LINE__));
            if (tx->BufferIndexes != nullptr) {
                // No descriptor refers to a transmit buffer yet. Zero can't mark that, so each
                // entry gets the explicit no-buffer value.
                for (uint32_t i = 0; i < descriptors; ++i) tx->BufferIndexes[i] = KOP_DRAVO_NO_BUFFER;
            }
        }
    }
    // The word for the head write-back is looked after separately from the ring, so a record that
    // lacks only this gets it without a new ring.
    if (tx->HeadWriteback == nullptr) {
        tx->HeadWriteback = static_cast<uint32_t*>(KopAllocateDeviceDmaMemory(
            handle, sizeof(uint32_t), kTxrxHeadAlignment, &tx->HeadWritebackPhysical, kTxrxFile, __LINE__));
        KopDebugPrint(kTxrxMemoryLog, "TX head writeback at physical addr: 0x%08X'%08X\n",
                      TxrxHigh(tx->HeadWritebackPhysical), TxrxLow(tx->HeadWritebackPhysical));
    }
    if (!failed) return KOP_SUCCESS;
    // Gives back the write-back word as well, so a refused count leaves the record without memory.
    _KopDravoFreeTransmitResourcesPerQueue(handle, tx);
    return KOP_RESOURCE_ALLOCATION_FAILED;
}

// Pointers are cleared after each release, so a second call finds no DMA memory to free and a
// later allocation starts afresh. DescriptorCount and the descriptor type stay in the record.
uint32_t _KopDravoFreeTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx) {
    if (tx->Ring != nullptr) {
        KopDebugPrint(kTxrxMemoryLog, "Freeing TX descriptors.\n");
        KopFreeDeviceDmaMemory(handle, tx->Ring, kTxrxFile, __LINE__);
    }
    tx->Ring = nullptr;
    tx->RingPhysical = 0;
    if (tx->HeadWriteback != nullptr) {
        KopDebugPrint(kTxrxMemoryLog, "Freeing TX Head write-back memory.\n");
        KopFreeDeviceDmaMemory(handle, tx->HeadWriteback, kTxrxFile, __LINE__);
    }
    tx->HeadWriteback = nullptr;
    tx->HeadWritebackPhysical = 0;
    KopFreeMemory(tx->BufferIndexes, kTxrxFile, __LINE__);
    tx->BufferIndexes = nullptr;
    return KOP_SUCCESS;
}

// Makes the transmit buffer pool shared by the queues first and then a ring for each queue. The
// last parameter isn't used.
uint32_t _KopDravoAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool explicit_count = TxrxExplicit(count);
    uint32_t status = KOP_SUCCESS;
    KOP_TRANSMIT_BUFFER** pool = KopGetTransmitBufferPool(handle);
    // A pool that already exists is kept, whatever its size.
    if (pool == nullptr || *pool == nullptr) {
        uint32_t buffers = explicit_count ? count : kTxrxPoolMinimum;
        // Without an explicit count the pool has at least 64 buffers and at least one for each
        // queue: 16 queues get 64, 128 queues get 128.
        if (!explicit_count && state->tx_queue_count > buffers) buffers = state->tx_queue_count;
        status = _KopAllocateTransmitBuffers(handle, buffers, _KopDravoBufferSize(), 0);
        // Being told that the pool was allocated before is no failure here, and the rings are
        // still made.
        if (status != KOP_SUCCESS && status != KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED) return status;
    }
    // Without queues the pool's own status is the answer, which may be the "already allocated"
    // code.
    if (state->tx_queues == nullptr || state->tx_queue_count == 0) return status;
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        // Queue 0 gets 32 descriptors by default and the others 8, both already multiples of 8.
        const uint32_t fallback = queue == 0 ? kTxrxTxFirstQueueDefault : kTxrxOtherQueueDefault;
        const uint32_t result =
            _KopDravoAllocateTransmitResourcesPerQueue(handle, explicit_count ? count : fallback, &state->tx_queues[queue].tx);
        if (result != KOP_SUCCESS) {
            KopDebugPrint(kTxrxMemoryLog, "ERROR: Cannot allocate resources for all queues (%d), stopped at Q %d\n",
                          state->tx_queue_count, queue);
            // The failing queue has cleaned up after itself, but the pool and the earlier queues
            // keep their memory until _KopDravoFreeTransmitResources is called.
            return result;
        }
    }
    return KOP_SUCCESS;
}

// Releases the queues' memory first and the shared pool last, and the pool's status is what the
// caller gets.
uint32_t _KopDravoFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->tx_queues != nullptr) {
        for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue)
            _KopDravoFreeTransmitResourcesPerQueue(handle, &state->tx_queues[queue].tx);
    }
    return _KopFreeTransmitBuffers(handle);
}

// Fills in what the receive record lacks: the ring with its descriptor copies, then one DMA buffer
// for each descriptor. A failure found on the way empties the whole record, including a ring that
// was there before the call.
uint32_t _KopDravoAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    KopDravoRxQueue* rx = TxrxRxRecord(_KopDravoGetFamilyState(handle), queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t requested = TxrxExplicit(count) ? count : (queue == 0 ? kTxrxRxFirstQueueDefault : kTxrxOtherQueueDefault);
    if (rx->Ring == nullptr) {
        const uint32_t descriptors = TxrxRound(requested);
        if (descriptors == 0) {
            KopDebugPrint(kTxrxMemoryLog, "RX descriptor count is zero - skipping allocation.\n");
            TxrxFreeRxRecord(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        rx->DescriptorCount = descriptors;
        rx->Ring = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(handle, descriptors * KOP_DRAVO_DESCRIPTOR_BYTES,
                                                                    kTxrxRingAlignment, &rx->RingPhysical, kTxrxFile,
                                                                    __LINE__));
        KopDebugPrint(kTxrxMemoryLog, "RX descriptor ring at physical addr: 0x%08X'%08X\n", TxrxHigh(rx->RingPhysical),
                      TxrxLow(rx->RingPhysical));
        // The copies take as many bytes as the ring, so an array from an earlier ring is replaced
        // and not reused.
        KopFreeMemory(rx->DescriptorCopies, kTxrxFile, __LINE__);
        rx->DescriptorCopies =
            static_cast<uint8_t*>(KopAllocateMemory(descriptors * KOP_DRAVO_DESCRIPTOR_BYTES, kTxrxFile, __LINE__));
    }
    // With both arrays present the buffers are taken as complete, and their entries aren't checked
    // again.
    if (rx->Buffers != nullptr && rx->BufferPhysical != nullptr) return KOP_SUCCESS;

    // The number comes from the record and not from the argument, so a ring kept from an earlier
    // call gets exactly one buffer for each of its descriptors.
    const uint32_t buffers = rx->DescriptorCount;
    rx->Buffers = static_cast<uint8_t**>(
        KopAllocateMemory(buffers * static_cast<uint32_t>(sizeof(uint8_t*)), kTxrxFile, __LINE__));
    rx->BufferPhysical = static_cast<uint64_t*>(
        KopAllocateMemory(buffers * static_cast<uint32_t>(sizeof(uint64_t)), kTxrxFile, __LINE__));
    rx->BufferCount = buffers;
    if (rx->Buffers == nullptr || rx->BufferPhysical == nullptr || buffers == 0) {
        KopDebugPrint(kTxrxMemoryLog, "RX buffers count is zero - skipping allocation.\n");
        TxrxFreeRxRecord(handle, rx);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    const uint32_t size = _KopDravoBufferSize();
    // Every slot is emptied before the first buffer is allocated. If a later allocation fails,
    // TxrxFreeRxRecord walks all the slots and frees the ones that aren't null, so stale contents
    // would be taken for buffers.
    for (uint32_t i = 0; i < buffers; ++i) {
        rx->Buffers[i] = nullptr;
        rx->BufferPhysical[i] = 0;
    }
    for (uint32_t i = 0; i < buffers; ++i) {
        rx->Buffers[i] = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, size, kTxrxRingAlignment, &rx->BufferPhysical[i], kTxrxFile, __LINE__));
        if (rx->Buffers[i] == nullptr) {
            KopDebugPrint(kTxrxMemoryLog, "KopDravoAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            // Buffers allocated so far go back together with the ring and the copies.
            TxrxFreeRxRecord(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        // Buffers start zeroed, so old memory contents can't be mistaken for received data.
        KopKMemset(rx->Buffers[i], 0, size);
    }
    return KOP_SUCCESS;
}

// Only queue 0 is given receive memory here. Another queue gets its own through the per-queue call
// or takes over a record through _KopDravoMoveRxResources.
uint32_t _KopDravoAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Having no receive queues counts as success, as there is nothing to allocate.
    if (state->rx_queues == nullptr) return KOP_SUCCESS;
    return _KopDravoAllocateReceiveResourcesPerQueue(handle, count, 0);
}

uint32_t _KopDravoFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    KopDravoRxQueue* rx = TxrxRxRecord(state, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    TxrxFreeRxRecord(handle, rx);
    return KOP_SUCCESS;
}

// A missing state or queue array means nothing is held, so it is reported as success. This makes
// the call usable when set-up never got as far as the queues.
uint32_t _KopDravoFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr || state->rx_queues == nullptr) return KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->rx_queue_count; ++queue) _KopDravoFreeReceiveResourcesPerQueue(handle, queue);
    return KOP_SUCCESS;
}

// Hands one queue's receive memory to another without allocating, then checks and clears the
// buffers as a new allocation would leave them. Both indexes must name existing queues.
uint32_t _KopDravoMoveRxResources(KOP_ADAPTER_HANDLE handle, uint32_t destination, uint32_t source) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    KopDravoRxQueue* to = TxrxRxRecord(state, destination);
    KopDravoRxQueue* from = TxrxRxRecord(state, source);
    if (to == nullptr || from == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // With no ring at the destination the whole record is copied and the source reset, so only one
    // record owns the memory and it can't be freed twice. A destination with a ring keeps what it
    // has, the source is left alone, and only the checks and the clearing follow.
    if (to->Ring == nullptr) {
        *to = *from;
        *from = KopDravoRxQueue{};
    }
    bool complete = to->Buffers != nullptr && to->BufferPhysical != nullptr;
    if (complete && to->BufferCount == 0) {
        KopDebugPrint(kTxrxMemoryLog, "RX buffers count is zero - skipping allocation.\n");
        complete = false;
    }
    // The walk stops at the first missing buffer, since one gap is enough to refuse the record.
    for (uint32_t i = 0; complete && i < to->BufferCount; ++i) {
        if (to->Buffers[i] == nullptr) {
            KopDebugPrint(kTxrxMemoryLog, "KopDravoAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            complete = false;
        }
    }
    if (!complete) {
        // After a move the destination is the only owner, so this releases the memory that came
        // from the source too.
        TxrxFreeRxRecord(handle, to);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    const uint32_t size = _KopDravoBufferSize();
    // Removes packets that the buffers received earlier, so they don't appear as data of the
    // destination queue.
    for (uint32_t i = 0; i < to->BufferCount; ++i) KopKMemset(to->Buffers[i], 0, size);
    return KOP_SUCCESS;
}

// ---- queries ----

uint32_t _KopDravoGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle) {
    // The answer 0 means either queue 0 or no state, and a caller can't tell the two apart. The
    // three queries that follow also give 0 without a state.
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state == nullptr ? 0 : state->current_tx_queue;
}

uint32_t _KopDravoGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state == nullptr ? 0 : state->current_rx_queue;
}

uint32_t _KopDravoGetTxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state == nullptr ? 0 : state->tx_queue_count;
}

uint32_t _KopDravoGetRxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state == nullptr ? 0 : state->rx_queue_count;
}

// Records the type in all receive queues and repeats the ring set-up for those that have a ring.
// Unlike the transmit version, it answers 1 when there are no queues.
uint32_t _KopDravoSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (type > 1 || state == nullptr || state->rx_queues == nullptr || state->rx_queue_count == 0) return 1;
    for (uint32_t queue = 0; queue < state->rx_queue_count; ++queue) {
        KopDravoRxQueue& rx = state->rx_queues[queue].rx;
        // Queues that already have the type are passed over, which spares their rings a needless
        // set-up.
        if (rx.DescriptorType == type) continue;
        KopDebugPrint(KOP_DEBUG_RESET, "Setting descriptor type %d in queue %d\n", type, queue);
        rx.DescriptorType = type;
        // The type is stored first so that the set-up finds the new value in the record. A queue
        // without a ring just keeps it.
        if (rx.Ring != nullptr) _KopDravoSetupRxRing(handle, queue);
    }
    return KOP_SUCCESS;
}

// Only the records change here, with no ring set-up as on the receive side. Missing queues count
// as success, but a type above 1 is refused first in any case.
uint32_t _KopDravoSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (type > 1) return 1;
    if (state == nullptr || state->tx_queues == nullptr) return KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        KopDravoTxQueue& tx = state->tx_queues[queue].tx;
        if (tx.DescriptorType == type) continue;
        KopDebugPrint(KOP_DEBUG_RESET, "Setting TX descriptor type %d for queue %d\n", type, queue);
        tx.DescriptorType = type;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetRxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // Without a state the index 0 is only a placeholder: the lookup returns null for it, so the
    // state is not used further down.
    const KopDravoRxQueue* rx = TxrxRxRecord(state, state == nullptr ? 0 : state->current_rx_queue);
    if (rx == nullptr) return 0;
    KopDebugPrint(KOP_DEBUG_RESET, "Getting RX descriptor type %d for queue %d\n", rx->DescriptorType,
                  state->current_rx_queue);
    return rx->DescriptorType;
}

uint32_t _KopDravoGetTxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    const KopDravoTxQueue* tx = TxrxTxRecord(state, state == nullptr ? 0 : state->current_tx_queue);
    if (tx == nullptr) return 0;
    KopDebugPrint(KOP_DEBUG_RESET, "Getting TX descriptor type %d for queue %d\n", tx->DescriptorType,
                  state->current_tx_queue);
    return tx->DescriptorType;
}

uint32_t _KopDravoGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    const KopDravoRxQueue* rx = TxrxRxRecord(state, state == nullptr ? 0 : state->current_rx_queue);
    *count = 0;
    // A zero bus address means that no ring is allocated. The count has been set to 0 by then, so
    // a failing call never leaves the caller's old value in place.
    if (rx == nullptr || rx->RingPhysical == 0) return KOP_RESOURCE_UNAVAILABLE;
    *count = rx->DescriptorCount;
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    const KopDravoTxQueue* tx = TxrxTxRecord(state, state == nullptr ? 0 : state->current_tx_queue);
    *count = 0;
    // The bus address decides and not DescriptorCount, because that count survives when the
    // transmit ring is freed.
    if (tx == nullptr || tx->RingPhysical == 0) return KOP_RESOURCE_UNAVAILABLE;
    *count = tx->DescriptorCount;
    return KOP_SUCCESS;
}

// Copies the record as it is now, so the caller's memory must have room for a whole
// KopDravoRxQueue. Pointers in the copy still refer to memory that the queue owns, so they must
// not be freed through it and go stale once the queue is freed.
uint32_t _KopDravoGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    const KopDravoRxQueue* rx = TxrxRxRecord(_KopDravoGetFamilyState(handle), queue);
    if (rx == nullptr) return 1;
    std::memcpy(record, rx, sizeof(*rx));
    return KOP_SUCCESS;
}

// The same rules hold as for the receive copy, with room needed for a whole KopDravoTxQueue.
uint32_t _KopDravoGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    const KopDravoTxQueue* tx = TxrxTxRecord(_KopDravoGetFamilyState(handle), queue);
    if (tx == nullptr) return 1;
    std::memcpy(record, tx, sizeof(*tx));
    return KOP_SUCCESS;
}

// Without a state it passes queue 0 on, and the per-queue function then finds no record and
// answers 1.
uint32_t _KopDravoGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return _KopDravoGetRxControlStructureForQueue(handle, state == nullptr ? 0 : state->current_rx_queue, record);
}

uint32_t _KopDravoGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return _KopDravoGetTxControlStructureForQueue(handle, state == nullptr ? 0 : state->current_tx_queue, record);
}

// Gives out the live record and not a copy, so changes made through the pointer reach the queue
// itself. Success can come with a null pointer when the current queue has no record, so the caller
// must test both.
uint32_t _KopDravoGetTxQueueRecord(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue** record) {
    if (record == nullptr) return 1;
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    *record = TxrxTxRecord(state, state->current_tx_queue);
    return KOP_SUCCESS;
}

// ---- resource calculation method ----

uint32_t _KopDravoSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit) {
    const char* direction = transmit != 0 ? "transmit" : "receive";
    switch (method) {
        case kTxrxMethodDefault:
            KopDebugPrint(kTxrxSetupLog, "Setting %s resource calculation method to default\n", direction);
            break;
        case kTxrxMethodWriteback:
            KopDebugPrint(kTxrxSetupLog, "Setting %s resource calculation method to descriptor writeback\n", direction);
            break;
        case kTxrxMethodHeadTail:
            KopDebugPrint(kTxrxSetupLog, "Setting %s resource calculation method to head/tail math\n", direction);
            break;
        case kTxrxMethodHeadWriteback:
            // Head write-back exists for transmit only: the receive allocation has no such word.
            if (transmit == 0) return 1;
            KopDebugPrint(kTxrxSetupLog, "Setting transmit resource calculation method to head writeback\n");
            break;
        default:
            return 1;
    }
    // Slot 0 of the array belongs to transmit and slot 1 to receive. Refused methods have returned
    // before this, so the earlier choice stays in force.
    handle->ResourceCalculationMethod[transmit != 0 ? 0 : 1] = method;
    return KOP_SUCCESS;
}

// The answer is a mask of method values: 1 + 2 + 4 = 7 for transmit, and 1 + 2 = 3 for receive,
// which has no head write-back. The default method is 0 and so has no bit.
uint32_t _KopDravoGetSupportedResourceMethods(KOP_ADAPTER_HANDLE /*handle*/, uint8_t transmit) {
    return transmit != 0 ? 7 : 3;
}

// ---- packet-buffer FIFOs ----

uint32_t _KopDravoSetTxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t sizes[8];
    // A mode without a split is refused before any register or the stored mode changes.
    if (!TxrxFifoSizes(mode, state->tx_packet_buffer_size, sizes)) return 1;
    TxrxLogFifo("TX", mode, state->tx_packet_buffer_size);
    TxrxWritePacketBuffers(handle, kTxrxTxPacketBuffer, sizes);
    state->tx_fifo_mode = mode;
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetRxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t sizes[8];
    // Here a mode without a split leaves the registers alone, but it is still recorded and
    // reported as success, unlike on the transmit side.
    if (TxrxFifoSizes(mode, state->rx_packet_buffer_size, sizes)) {
        TxrxLogFifo("RX", mode, state->rx_packet_buffer_size);
        TxrxWritePacketBuffers(handle, kTxrxRxPacketBuffer, sizes);
    }
    state->rx_fifo_mode = mode;
    return KOP_SUCCESS;
}

// Reports the mode last stored and doesn't read the registers. Without a state the mode is 0 and
// the call still succeeds.
uint32_t _KopDravoGetTxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    *mode = state == nullptr ? 0 : state->tx_fifo_mode;
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetRxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    *mode = state == nullptr ? 0 : state->rx_fifo_mode;
    return KOP_SUCCESS;
}

uint32_t _KopDravoResetTransmitBufferIndexes(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr || state->tx_queues == nullptr) return KOP_SUCCESS;
    // The shared pool and the queues' index arrays are reset together. An index left over from
    // before would tie a descriptor to a buffer that the reset pool may hand out again.
    _KopResetTransmitBuffers(handle);
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        KopDravoTxQueue& tx = state->tx_queues[queue].tx;
        // The count remains after a ring is freed while the array doesn't, so both have to be
        // tested.
        if (tx.DescriptorCount == 0 || tx.BufferIndexes == nullptr) continue;
        for (uint32_t i = 0; i < tx.DescriptorCount; ++i) tx.BufferIndexes[i] = KOP_DRAVO_NO_BUFFER;
    }
    return KOP_SUCCESS;
}

// ---- packet counters ----

namespace {

// Registers that clear on read and the statistics-block counters they add to.
constexpr uint32_t kTxrxCrcErrors = 0x04000;
constexpr uint32_t kTxrxReceivedPackets = 0x040D0;
constexpr uint32_t kTxrxTransmittedPackets = 0x040D4;
constexpr uint32_t kTxrxCrcErrorCounter = 0;
constexpr uint32_t kTxrxReceivedCounter = 80;
constexpr uint32_t kTxrxTransmittedCounter = 81;

// Because the register clears when it is read, each value is only what came in since the last
// read. It has to be added to the running total, and any other reader of the register would take
// counts away from it.
void TxrxAddCounter(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, uint32_t reg, uint32_t counter) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    state->statistics[counter] += value;
}

}  // namespace

// Only the directions asked for are read. The other register isn't touched, so its count isn't
// lost and is collected by a later call.
uint32_t _KopDravoUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (transmit != 0) TxrxAddCounter(handle, state, kTxrxTransmittedPackets, kTxrxTransmittedCounter);
    if (receive != 0) TxrxAddCounter(handle, state, kTxrxReceivedPackets, kTxrxReceivedCounter);
    return KOP_SUCCESS;
}

uint64_t _KopDravoGetHwStatFailures(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return 0;
    // Collects the newest errors first, so the result is the running total and not the change:
    // reads of 3 and then 2 on a fresh counter return 3 and then 5.
    TxrxAddCounter(handle, state, kTxrxCrcErrors, kTxrxCrcErrorCounter);
    return state->statistics[kTxrxCrcErrorCounter];
}
