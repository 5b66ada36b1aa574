// Adapter module 4: frames through the network queue pair (16 on port 0, 18 on port 1). Sends are
// 64-byte send WQEs over buffers of the access layer's transmit pool; receives land in 32 posted
// receive buffers; both complete on the network completion queue in 16-byte elements, announced
// on the event queue.
#include <algorithm>
#include <cstring>

#include "kopgeneric.h"
#include "kopmemory.h"
#include "pell_i.h"

namespace {

constexpr const char* kPellTxrxFile = "adapters/module4/pell_txrx";
constexpr uint32_t kPellAll = 0xFFFFFFFF;
// Bit 31 marks a written element and bit 24 separates sends from receives; the mask also demands
// that bits 16 to 23 be zero. The low 16 bits are ignored in the match because a receive keeps its
// frame length there. For example 0x80000040 masks to 0x80000000, a receive of 64 bytes. A zeroed
// element matches neither kind, which is why clearing one is enough to retire it.
constexpr uint32_t kPellCqeMask = 0x81FF0000, kPellCqeTx = 0x81000000, kPellCqeRx = 0x80000000;
// The delays alone add up to 10000 x 10 us = 100 ms for a send and 500 x 10 us = 5 ms for a
// receive; register and ring accesses come on top.
constexpr uint32_t kPellTxPolls = 10000, kPellRxPolls = 500;  // 10 us apart

#pragma pack(push, 1)
// Copied to the ring byte for byte, so the packing and the field order are the layout the adapter
// reads. The fields before Buffer take 4 x 4 + 8 = 24 bytes, and the tail fills the entry up to
// 64.
struct PellSendWqe {
    uint32_t Control;  // bit 31: ask for a completion
    uint32_t Length;
    uint32_t Reserved8;
    uint32_t LengthHigh;  // length << 16
    uint64_t Reserved16;
    uint64_t Buffer;
    uint8_t Reserved32[32];
};
// The address sits at offset 8 here, not at 24 as in the send entry, so the two layouts cannot
// stand in for each other.
struct PellReceiveWqe {
    uint32_t Length;
    uint32_t Reserved4;
    uint64_t Buffer;
    uint8_t Reserved16[48];
};
#pragma pack(pop)
// Ring slots are addressed as KOP_PELL_WQE_BYTES times the index and written with sizeof(wqe); if
// the two sizes drifted apart, one entry would spill into the next or leave stale bytes behind.
static_assert(sizeof(PellSendWqe) == KOP_PELL_WQE_BYTES && offsetof(PellSendWqe, Buffer) == 24);
static_assert(sizeof(PellReceiveWqe) == KOP_PELL_WQE_BYTES && offsetof(PellReceiveWqe, Buffer) == 8);

// One size serves the transmit pool, the receive buffers, the length posted in each receive entry
// and the bound on a received copy. They must stay equal, or the adapter could be told of more
// room than a buffer has. The minimum keeps a buffer within a single DMA allocation.
uint32_t PellBufferBytes() { return std::min(KOP_PELL_BUFFER_BYTES, KopGetMaximumDmaAllocationSize()); }

// Null means either that there is no family state or that its queue pairs are not set up; callers
// treat both cases alike.
KopPellQueuePair* PellQp(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    return state == nullptr ? nullptr : state->QueuePairs;
}

// The word that tells the kind is the last four of the element's 16 bytes: for index 2 it is read
// at 2 x 16 + 12 = 44. It goes through the kernel-to-user copy because the ring is not read
// through a plain pointer here.
uint32_t PellCqeWord(const KopPellCompletionQueue* cq, uint32_t index) {
    uint32_t word = 0;
    KopKtoUMemcpy(&word, cq->Ring + KOP_PELL_NIC_CQE_BYTES * index + 12, sizeof(word));
    return word;
}

// The zeroed word has bit 31 clear, so PellFindCqe no longer stops at this element.
void PellClearCqe(KopPellCompletionQueue* cq, uint32_t index) {
    KopKMemset(cq->Ring + KOP_PELL_NIC_CQE_BYTES * index, 0, KOP_PELL_NIC_CQE_BYTES);
}

// The first element of the completion queue whose word matches `kind`; Entries when none.
uint32_t PellFindCqe(const KopPellCompletionQueue* cq, uint32_t kind, uint32_t* word) {
    // The scan starts at element 0 each time, not at cq->Index, so the answer is the lowest
    // matching slot and not necessarily the oldest. `word` is written on a match alone; callers
    // compare the result with Entries before using it.
    for (uint32_t i = 0; i < cq->Entries; ++i) {
        const uint32_t w = PellCqeWord(cq, i);
        if ((w & kPellCqeMask) == kind) {
            *word = w;
            return i;
        }
    }
    return cq->Entries;
}

// Retires one element and arms the queue again. The element is cleared before arming so that a
// later scan cannot take the same completion twice, and Index already names it when the arm call
// is made.
void PellAcknowledge(KOP_ADAPTER_HANDLE handle, KopPellCompletionQueue* cq, uint32_t index) {
    PellClearCqe(cq, index);
    cq->Index = index;
    _KopPellArmCq(handle, cq->Id, 1);
}

// The array maps a send ring slot to the pool buffer its frame lies in. The senders write it at
// SendProducer, and _KopPellWaitForNicCompletion reads it at TxCompletionIndex to know which
// buffer to give back. An array that is already there is kept, since it may describe sends still
// pending.
uint32_t PellEnsureIndexArray(KopPellQueuePair* qp) {
    if (qp->TxBufferIndexes != nullptr) return KOP_SUCCESS;
    const uint32_t bytes = 4 * KOP_PELL_SQ_ENTRIES;
    qp->TxBufferIndexes = static_cast<uint32_t*>(KopAllocateMemory(bytes, kPellTxrxFile, __LINE__));
    if (qp->TxBufferIndexes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(qp->TxBufferIndexes, 0, bytes);
    return KOP_SUCCESS;
}

// An existing pool is kept whatever its size, so `count` matters on the first call alone. Zero and
// all ones both stand for one buffer per send entry.
uint32_t PellEnsurePool(KOP_ADAPTER_HANDLE handle, uint32_t count) {
    if (handle->TransmitBuffers != nullptr) return KOP_SUCCESS;
    if (count == 0 || count == kPellAll) count = KOP_PELL_SQ_ENTRIES;
    return _KopAllocateTransmitBuffers(handle, count, PellBufferBytes(), 0);
}

// Fills the slot at SendProducer and moves the producer on, wrapping at the ring's end. The
// adapter is not told: the caller rings the doorbell. Whoever records the buffer in
// TxBufferIndexes must do so before this call, while SendProducer still names the slot. `buffer`
// is the physical address.
void PellWriteSendWqe(KopPellQueuePair* qp, uint32_t control, uint32_t length, uint64_t buffer) {
    PellSendWqe wqe{};
    wqe.Control = control;
    wqe.Length = length;
    // The length is given a second time in the upper half: 64 becomes 0x00400000.
    wqe.LengthHigh = length << 16;
    wqe.Buffer = buffer;
    KopUtoKMemcpy(qp->SendRing + KOP_PELL_WQE_BYTES * qp->SendProducer, &wqe, sizeof(wqe));
    qp->SendProducer = (qp->SendProducer + 1) % KOP_PELL_SQ_ENTRIES;
}

// Also undoes a half-built row: null entries are passed over, and RxBufferCount bounds the walk.
// Setting the count back to 0 is what lets PellAllocateRxRow build a new row afterwards.
void PellFreeRxRow(KOP_ADAPTER_HANDLE handle, KopPellQueuePair* qp) {
    if (qp->RxBuffers != nullptr)
        for (uint32_t i = 0; i < qp->RxBufferCount; ++i)
            if (qp->RxBuffers[i] != nullptr) KopFreeDeviceDmaMemory(handle, qp->RxBuffers[i], kPellTxrxFile, __LINE__);
    KopFreeMemory(qp->RxBuffers, kPellTxrxFile, __LINE__);
    KopFreeMemory(qp->RxBufferPhysical, kPellTxrxFile, __LINE__);
    qp->RxBuffers = nullptr;
    qp->RxBufferPhysical = nullptr;
    qp->RxBufferCount = 0;
}

// Builds two parallel arrays, host pointers and physical addresses, with one DMA buffer per entry.
// A nonzero RxBufferCount means the row exists, and it is then kept even if another count is asked
// for. On failure the whole row is released.
uint32_t PellAllocateRxRow(KOP_ADAPTER_HANDLE handle, KopPellQueuePair* qp, uint32_t count) {
    if (qp->RxBufferCount != 0) return KOP_SUCCESS;
    if (count == 0 || count == kPellAll) count = KOP_PELL_RQ_ENTRIES;
    count = std::min(count, KOP_PELL_RQ_ENTRIES);  // one buffer per receive entry
    qp->RxBufferPhysical = static_cast<uint64_t*>(KopAllocateMemory(8 * count, kPellTxrxFile, __LINE__));
    qp->RxBuffers = static_cast<uint8_t**>(KopAllocateMemory(8 * count, kPellTxrxFile, __LINE__));
    // RxBufferCount is still 0 here, so PellFreeRxRow frees the arrays without walking pointers
    // that have not been zeroed yet.
    if (qp->RxBufferPhysical == nullptr || qp->RxBuffers == nullptr) {
        KopDebugPrint(KOP_DEBUG_MEMORY, "RX buffers count is zero - skipping allocation.\n");
        PellFreeRxRow(handle, qp);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(qp->RxBufferPhysical, 0, 8 * count);
    std::memset(static_cast<void*>(qp->RxBuffers), 0, 8 * count);
    // Set before the buffers are allocated, so that a failure part way lets PellFreeRxRow reach
    // those already made; the zeroed entries behind them are skipped.
    qp->RxBufferCount = count;
    const uint32_t bytes = PellBufferBytes();
    for (uint32_t i = 0; i < count; ++i) {
        // Page-aligned, with the physical address stored at the same index;
        // _KopPellPostReceiveBuffers later hands that address to the adapter, while the host
        // copies through the pointer.
        qp->RxBuffers[i] = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, bytes, 4096, &qp->RxBufferPhysical[i], kPellTxrxFile, __LINE__));
        if (qp->RxBuffers[i] == nullptr) {
            KopDebugPrint(KOP_DEBUG_MEMORY, "KopPellAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            PellFreeRxRow(handle, qp);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        KopKMemset(qp->RxBuffers[i], 0, bytes);
    }
    return KOP_SUCCESS;
}

// Waits for a receive completion; answers its frame length.
uint32_t PellWaitForReceiveCompletion(KOP_ADAPTER_HANDLE handle, uint32_t* frame_length) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopPellEventQueue* eq = state->EventQueue;
    KopPellCompletionQueue* cq = &state->CompletionQueues[1];
    bool events_valid = true;
    for (uint32_t round = 0; round < kPellRxPolls; ++round) {
        uint64_t cookie = 0;
        // Finding the frame does not depend on an event, since the ring is scanned in every round.
        // Events are consumed up to the first round that finds none; from then on events_valid
        // stays false and later ones are left in the queue.
        const bool valid = _KopPellReadEvent(eq, &cookie);
        if (!valid) events_valid = false;
        if (valid && events_valid) _KopPellConsumeEvent(eq);
        uint32_t word = 0;
        const uint32_t found = PellFindCqe(cq, kPellCqeRx, &word);
        if (found < cq->Entries) {
            *frame_length = word & 0xFFFF;
            PellAcknowledge(handle, cq, found);
            return KOP_SUCCESS;
        }
        // A send completion seen here is reported but not cleared, so it stays in the ring for
        // _KopPellWaitForNicCompletion.
        uint32_t tx_word = 0;
        if (PellFindCqe(cq, kPellCqeTx, &tx_word) < cq->Entries) KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Transmit CQE found\n");
        KopDelayMicroseconds(10);
    }
    return KOP_INITIALIZATION_FAILED;
}

}  // namespace

// Waits for one send completion and then retires one send. Each call accounts for a single frame,
// so a batch from _KopPellTransmitPackets needs one call per doorbell. The caller must have the
// queue pair and its index array in place, as neither is checked here.
uint32_t _KopPellWaitForNicCompletion(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopPellQueuePair* qp = state->QueuePairs;
    KopPellCompletionQueue* cq = &state->CompletionQueues[1];
    KopPellEventQueue* eq = state->EventQueue;
    uint32_t found = cq->Entries;
    uint32_t round = 0;
    for (; round < kPellTxPolls && found == cq->Entries; ++round) {
        KopDelayMicroseconds(10);
        uint64_t cookie = 0;
        // Without an event the ring is still scanned, so a completion is found even if its event
        // has not shown up. The break leaves `found` at cq->Entries, and the wait then ends as a
        // failure.
        if (_KopPellReadEvent(eq, &cookie)) {
            if (cookie != _KopPellCqCookie(cq)) break;  // another queue's event: left for it
            _KopPellConsumeEvent(eq);
        }
        uint32_t word = 0;
        found = PellFindCqe(cq, kPellCqeTx, &word);
    }
    // Reached on both outcomes: the slot at TxCompletionIndex gives up its reference on the pool
    // buffer even when the wait has run out.
    uint32_t index = qp->TxCompletionIndex;
    static_cast<void>(_KopReleaseTransmitBuffer(handle, &qp->TxBufferIndexes[index], 0));
    // The check keeps the unsigned counter from wrapping below zero, and the completion index
    // moves only together with a send that was counted.
    if (qp->PendingTx != 0) {
        --qp->PendingTx;
        qp->TxCompletionIndex = (index + 1) % qp->SendEntries;
    }
    if (found < cq->Entries) {
        PellAcknowledge(handle, cq, found);
        return KOP_SUCCESS;
    }
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Failed to recieve CQE after Attempt %d in check for NIC completion WQE \n", round);
    return KOP_INITIALIZATION_FAILED;
}

// Fills the receive ring from slot 0 with the buffers of the row, buffer i in slot i.
// _KopPellReceiveDataOnQueue relies on that pairing. With no row allocated the loop writes
// nothing, so the receive resources must come first.
void _KopPellPostReceiveBuffers(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopPellQueuePair* qp = state->QueuePairs;
    qp->Flags = 0;
    const uint32_t bytes = PellBufferBytes();
    for (uint32_t i = 0; i < KOP_PELL_RQ_ENTRIES && i < qp->RxBufferCount; ++i) {
        PellReceiveWqe wqe{};
        wqe.Length = bytes;
        wqe.Buffer = qp->RxBufferPhysical[i];
        KopUtoKMemcpy(qp->ReceiveRing + KOP_PELL_WQE_BYTES * i, &wqe, sizeof(wqe));
    }
    // Both indexes return to 0 to match the ring just written: the next completion is taken from
    // buffer 0. The doorbell comes last, when the entries are complete.
    qp->ReceiveProducer = 0;
    qp->ReceiveConsumer = 0;
    // The low part names the queue pair: 0x10 is 16 for port 0, and adding 2 gives 0x12, which is
    // 18, for port 1. The other doorbells are built the same way.
    _KopPellWriteMac(handle, KOP_PELL_WQE_DOORBELL, 0x1E000010u + (state->Port != 0 ? 2u : 0u));
}

// The pool belongs to the handle and the index array to the queue pair, so without a queue pair
// the pool alone is made. A failed index array outweighs the pool's status.
uint32_t _KopPellAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    const uint32_t status = PellEnsurePool(handle, count);
    KopPellQueuePair* qp = PellQp(handle);
    if (qp != nullptr && PellEnsureIndexArray(qp) != KOP_SUCCESS) return KOP_RESOURCE_ALLOCATION_FAILED;
    return status;
}

uint32_t _KopPellFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    KopPellQueuePair* qp = PellQp(handle);
    if (qp != nullptr) {
        KopFreeMemory(qp->TxBufferIndexes, kPellTxrxFile, __LINE__);
        // With the pointer null, the load and send routines refuse to run until
        // PellEnsureIndexArray has made a new array.
        qp->TxBufferIndexes = nullptr;
    }
    return _KopFreeTransmitBuffers(handle);
}

// A missing queue pair counts as success with nothing allocated; the receive routine then answers
// KOP_RESOURCE_UNAVAILABLE.
uint32_t _KopPellAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr) return KOP_SUCCESS;
    return PellAllocateRxRow(handle, qp, count);
}

uint32_t _KopPellFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_MEMORY, "Freeing RX buffers.\n");
    PellFreeRxRow(handle, qp);
    return KOP_SUCCESS;
}

// Writes the enable register of the handle's own port, found by the port offset; every nonzero
// `enable` becomes 1.
uint32_t _KopPellSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    _KopPellWriteIndexed(handle, KOP_PELL_TX_ENABLE + _KopPellPortOffset(_KopPellGetFamilyState(handle)),
                         enable != 0 ? 1 : 0);
    return KOP_SUCCESS;
}

uint32_t _KopPellSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    _KopPellWriteIndexed(handle, KOP_PELL_RX_ENABLE + _KopPellPortOffset(_KopPellGetFamilyState(handle)),
                         enable != 0 ? 1 : 0);
    return KOP_SUCCESS;
}

uint32_t _KopPellGetTxQueueCount(KOP_ADAPTER_HANDLE /*handle*/) { return 1; }
uint32_t _KopPellGetRxQueueCount(KOP_ADAPTER_HANDLE /*handle*/) { return 1; }

// Selecting the queue also brings the pool and the index array into being, so that a send can
// follow without a separate allocation call. CurrentTxQueue is stored first and keeps the new
// value if an allocation fails.
uint32_t _KopPellSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || queue >= state->TxQueueCount || state->QueuePairs == nullptr) return KOP_INVALID_PARAMETER;
    state->CurrentTxQueue = queue;
    const uint32_t status = PellEnsurePool(handle, KOP_PELL_SQ_ENTRIES);
    if (PellEnsureIndexArray(state->QueuePairs) != KOP_SUCCESS) return KOP_RESOURCE_ALLOCATION_FAILED;
    return state->QueuePairs->Context != nullptr ? KOP_SUCCESS : status;
}

// Asks for a full row of buffers, though an existing row is kept as it is. The same checks as on
// the transmit side answer with a different code here.
uint32_t _KopPellSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || queue >= state->RxQueueCount || state->QueuePairs == nullptr)
        return KOP_ADAPTER_HANDLE_INVALID;
    state->CurrentRxQueue = queue;
    return PellAllocateRxRow(handle, state->QueuePairs, kPellAll);
}

uint32_t _KopPellGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    *count = 0;
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    *count = KOP_PELL_SQ_ENTRIES;
    return KOP_SUCCESS;
}

// Answers the size of the ring, not the number of free slots: sends in flight are not subtracted.
uint32_t _KopPellGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE /*handle*/, uint32_t /*queue*/,
                                                   uint32_t* count) {
    if (count != nullptr) *count = KOP_PELL_SQ_ENTRIES;
    return KOP_SUCCESS;
}

// Adds to *count instead of setting it, so the caller supplies the starting value; from 0 the
// result is the number of receives waiting. Nothing is cleared, so the same elements are counted
// again on the next call until a receive takes them.
uint32_t _KopPellGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint32_t* count) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || state->CompletionQueues == nullptr || state->CompletionQueues[1].Ring == nullptr)
        return KOP_SUCCESS;
    const KopPellCompletionQueue* cq = &state->CompletionQueues[1];
    for (uint32_t i = 0; i < cq->Entries; ++i) {
        const uint32_t kind = PellCqeWord(cq, i) & kPellCqeMask;
        if (kind == kPellCqeRx) {
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Receive CQE found\n");
            ++*count;
        } else if (kind == kPellCqeTx) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Transmit CQE found\n");
        }
    }
    return KOP_SUCCESS;
}

// Fills send slots without ringing the doorbell; _KopPellTransmitPackets does that afterwards. All
// frames of one call share a single pool buffer, so every descriptor written here carries the same
// physical address.
uint32_t _KopPellLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                             uint32_t frame_size, uint32_t* count) {
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr || qp->SendRing == nullptr || qp->TxBufferIndexes == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    uint32_t free_count = 0;
    static_cast<void>(KopGetTransmitResourceCountOnQueue(handle, queue, &free_count));
    if (free_count == 0) return KOP_SUCCESS;
    // A frame larger than a pool buffer or than the data given cannot be loaded.
    if (frame_size == 0 || frame_size > handle->TransmitBufferSize || frame_size > data_length)
        return KOP_INVALID_PARAMETER;
    const uint32_t buffer = _KopAcquireTransmitBuffer(handle, queue);
    if (buffer == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
    const KOP_TRANSMIT_BUFFER& entry = handle->TransmitBuffers[buffer];
    const uint32_t n = *count == kPellAll ? KOP_PELL_SQ_ENTRIES : std::min(*count, free_count);
    *count = n;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < n && i < KOP_PELL_SQ_ENTRIES; ++i) {
        // Starts again at the front of the data when a whole frame no longer fits. With 150 bytes
        // and 64-byte frames the offsets run 0, 64, 0, 64: 128 + 64 would pass 150. The earlier
        // check that a frame fits in the data keeps offset 0 valid.
        if (offset + frame_size > data_length) offset = 0;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                      offset, qp->SendProducer, frame_size);
        std::memcpy(entry.Address, data + offset, frame_size);  // every frame overwrites the one before
        // Acquiring the buffer covers the first frame; each further one adds a reference, because
        // each completion releases one. Without them the first completion would give the buffer
        // back while other slots still point to it.
        if (i != 0) static_cast<void>(_KopAddTransmitBufferReference(handle, buffer, queue));
        qp->TxBufferIndexes[qp->SendProducer] = buffer;
        PellWriteSendWqe(qp, 0x80000000, frame_size, entry.PhysicalAddress);
        offset += frame_size;
    }
    return KOP_SUCCESS;
}

// With data the frames are loaded first; with null the call sends what an earlier load left in the
// ring. It does not wait: PendingTx records how many completions are still to be collected.
uint32_t _KopPellTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                                 uint32_t frame_size, uint32_t* count) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (data != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, data, data_length, frame_size, count);
        if (status != KOP_SUCCESS) return status;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Packet Count from KopLoadPackets = %d\n", *count);
    } else {
        uint32_t free_count = 0;
        static_cast<void>(KopGetTransmitResourceCountOnQueue(handle, queue, &free_count));
        *count = std::min(*count, free_count);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Packet Count = %d\n", *count);
    }
    if (*count == KOP_PELL_SQ_ENTRIES) *count = KOP_PELL_SQ_ENTRIES - 1;
    const uint32_t doorbell = 0x1800010u + (state->Port != 0 ? 2u : 0u);
    for (uint32_t i = 0; i < std::min(*count, KOP_PELL_SQ_ENTRIES); ++i) {
        // One doorbell per frame, each matched by one count in PendingTx.
        _KopPellWriteMac(handle, KOP_PELL_WQE_DOORBELL, doorbell);
        ++qp->PendingTx;
    }
    return KOP_SUCCESS;
}

uint32_t _KopPellTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags) {
    return KopTransmitDataOnQueueAndConfirm(handle, queue, data, size, 500, flags);
}

// Sends one frame and waits for it. The timeout argument is not used: the wait is bounded by
// kPellTxPolls.
uint32_t _KopPellTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t size, uint32_t /*timeout*/, uint32_t* flags) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr || qp->SendRing == nullptr || qp->TxBufferIndexes == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (data == nullptr || size > handle->TransmitBufferSize) return KOP_INVALID_PARAMETER;
    // Bit 3 is forced on because the shift by 28 below carries it to bit 31, the request for a
    // completion, without which the wait would find nothing. Bits 0 to 2 are masked off and higher
    // ones fall out of the word: flags 0x13 become 0x1B, then 0x18, and end as 0x80000000.
    const uint32_t f = (flags == nullptr ? 0 : *flags) | 8;
    const uint32_t buffer = _KopAcquireTransmitBuffer(handle, queue);
    if (buffer == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
    const KOP_TRANSMIT_BUFFER& entry = handle->TransmitBuffers[buffer];
    std::memcpy(entry.Address, data, size);
    qp->TxBufferIndexes[qp->SendProducer] = buffer;
    PellWriteSendWqe(qp, (f & ~7u) << 28, size, entry.PhysicalAddress);
    _KopPellWriteMac(handle, KOP_PELL_WQE_DOORBELL, 0x1800010u + (state->Port != 0 ? 2u : 0u));
    ++qp->PendingTx;
    return _KopPellWaitForNicCompletion(handle);
}

// Takes one frame: wait for a completion, pick the buffer in posting order, copy, clear, and ring
// the doorbell. `size` is the room on entry and the copied length on return.
uint32_t _KopPellReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint8_t* buffer, uint32_t* size,
                                    uint32_t* /*status*/) {
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "In KopReceiveDataAndDescriptorOnQueue function\n");
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    KopPellQueuePair* qp = PellQp(handle);
    if (qp == nullptr || qp->RxBufferCount == 0 || state->CompletionQueues[1].Ring == nullptr)
        return KOP_RESOURCE_UNAVAILABLE;
    uint32_t frame_length = 0;
    const uint32_t status = PellWaitForReceiveCompletion(handle, &frame_length);
    if (status != KOP_SUCCESS) return status;
    // The completion word is not used to tell the buffer; the consumer index is. It therefore has
    // to advance once for each completion taken, even when the caller wants no data, or later
    // frames would be read from the wrong buffer.
    const uint32_t index = qp->ReceiveConsumer % qp->RxBufferCount;
    qp->ReceiveConsumer = (qp->ReceiveConsumer + 1) % KOP_PELL_RQ_ENTRIES;
    if (buffer != nullptr && size != nullptr && *size != 0) {
        // The frame never comes out longer than a receive buffer holds.
        const uint32_t length =
            std::min({*size, frame_length, handle->MaxPacketSize, PellBufferBytes()});
        // With room for 1514 bytes and a 60-byte frame, 60 bytes are copied; with room for 32 the
        // rest of the frame is dropped, because the buffer is zeroed right afterwards.
        KopKtoUMemcpy(buffer, qp->RxBuffers[index], length);
        *size = length;
        KopKMemset(qp->RxBuffers[index], 0, PellBufferBytes());
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "%d) Length of packet = %d\n", index, frame_length);
    }
    // Rung for each completion taken, also when nothing was copied out, and after the buffer has
    // been read and cleared.
    _KopPellWriteMac(handle, KOP_PELL_WQE_DOORBELL, 0x1000010u + (state->Port != 0 ? 2u : 0u));
    return KOP_SUCCESS;
}
