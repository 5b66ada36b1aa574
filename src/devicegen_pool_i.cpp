// Generic device functions: the transmit buffer pool of an adapter and descriptor copies
// between the process and kernel memory.
#include <algorithm>
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "koptime.h"

namespace {

constexpr uint32_t kSmallDescriptorBytes = 16;
constexpr uint32_t kLargeDescriptorBytes = 32;

// Kinds are ordered: each value below KOP_DESCRIPTOR_KIND_LARGE counts as small, and that value
// and those above it as large, so a new small kind has to be numbered below the boundary. The
// read, write and print functions further down all take their copy length from here.
uint32_t DescriptorBytes(uint32_t kind) {
    return kind < KOP_DESCRIPTOR_KIND_LARGE ? kSmallDescriptorBytes : kLargeDescriptorBytes;
}

// Frees the DMA buffers of the first `count` entries.
void FreeBuffers(KOP_ADAPTER_HANDLE handle, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        KOP_TRANSMIT_BUFFER& entry = handle->TransmitBuffers[i];
        if (entry.Address != nullptr) _KopFreeDeviceDmaMemoryOs(handle, entry.Address);
        // Resetting the whole entry also clears Owner and UseCount, so an old index into it no
        // longer counts as held by its former queue.
        entry = KOP_TRANSMIT_BUFFER{};
    }
}

// An entry index the queue may change: inside the pool and held by that queue.
bool IsOwnedEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t queue) {
    // Owner holds the queue number plus one, so that 0 can stand for nobody: queue 0 stores 1, and
    // a zeroed entry is not taken for queue 0's. The index is tested first because it guards the
    // array access.
    return index < handle->TransmitBufferCount && handle->TransmitBuffers != nullptr &&
           handle->TransmitBuffers[index].Owner == queue + 1;
}

}  // namespace

// ---- transmit buffer pool ----

uint32_t _KopAllocateTransmitBuffers(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t buffer_size,
                                     uint32_t alignment) {
    // There are three outcomes. All buffers allocated gives KOP_SUCCESS; at least
    // KOP_TRANSMIT_BUFFER_MINIMUM of them keeps a smaller pool and returns
    // KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED; fewer frees everything again. After the
    // middle outcome the pool's size is TransmitBufferCount, not the count asked for.
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    // A pool that is still there is given back first: its buffers would be lost and its array may
    // hold fewer entries than asked for now.
    if (handle->TransmitBuffers != nullptr) {
        FreeBuffers(handle, handle->TransmitBufferCount);
        KOP_FREE(handle->TransmitBuffers);
        handle->TransmitBuffers = nullptr;
        handle->TransmitBufferCount = 0;
    }
    // The product is formed in 64 bits because KOP_ALLOCATE is given a 32-bit size: a huge count
    // would otherwise wrap to a small array that the loop below overruns.
    const uint64_t array_bytes = uint64_t{count} * sizeof(KOP_TRANSMIT_BUFFER);
    if (array_bytes > UINT32_MAX) return KOP_RESOURCE_ALLOCATION_FAILED;
    handle->TransmitBuffers = static_cast<KOP_TRANSMIT_BUFFER*>(KOP_ALLOCATE(static_cast<uint32_t>(array_bytes)));
    if (handle->TransmitBuffers == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Zeroed entries are free ones: no address, no owner and a UseCount of 0.
    std::memset(static_cast<void*>(handle->TransmitBuffers), 0, array_bytes);

    uint32_t allocated = 0;
    // When the loop ends, allocated is the number of entries that hold a buffer. If the sixth of 8
    // requests fails, it is 5, and entries 0 to 4 are filled.
    for (; allocated < count; ++allocated) {
        KOP_TRANSMIT_BUFFER& entry = handle->TransmitBuffers[allocated];
        uint64_t physical = 0;
        void* buffer = _KopAllocateDeviceDmaMemoryOs(handle, buffer_size, alignment, &physical);
        if (buffer == nullptr) break;
        entry.Address = buffer;
        entry.PhysicalAddress = physical;
        std::memset(buffer, 0, buffer_size);
    }
    handle->TransmitBufferIndex = 0;
    handle->TransmitBufferSize = buffer_size;
    if (allocated == count) {
        handle->TransmitBufferCount = count;
        return KOP_SUCCESS;
    }

    KopDebugPrint(KOP_DEBUG_MEMORY, "_KopAllocateTransmitBuffers: Buffer allocation Failed\n");
    if (allocated >= KOP_TRANSMIT_BUFFER_MINIMUM) {
        KopDebugPrint(KOP_DEBUG_MEMORY,
                      "_KopAllocateTransmitBuffers: Buffer allocation partially failed. Only allocated %d buffers\n",
                      static_cast<int>(allocated));
        handle->TransmitBufferCount = allocated;
        return KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED;
    }
    // TransmitBufferCount has not been set for this array yet, so the cleanup goes by allocated.
    FreeBuffers(handle, allocated);
    KOP_FREE(handle->TransmitBuffers);
    handle->TransmitBuffers = nullptr;
    handle->TransmitBufferCount = 0;
    return KOP_RESOURCE_ALLOCATION_FAILED;
}

// Besides the pool this releases TransmitBufferExtra, which _KopAllocateTransmitBuffers leaves
// alone. The DMA buffers go before the array, since the array holds their addresses. With the
// pointers and counts cleared, a later acquire finds an empty pool.
uint32_t _KopFreeTransmitBuffers(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_MEMORY, "_KopFreeTransmitBuffers Freeing TX buffers.\n");
    if (handle->TransmitBuffers != nullptr) {
        FreeBuffers(handle, handle->TransmitBufferCount);
        KOP_FREE(handle->TransmitBuffers);
    }
    KOP_FREE(handle->TransmitBufferExtra);
    handle->TransmitBuffers = nullptr;
    handle->TransmitBufferExtra = nullptr;
    handle->TransmitBufferCount = 0;
    handle->TransmitBufferIndex = 0;
    return KOP_SUCCESS;
}

// Makes at most one full turn from the round-robin index and takes the first entry whose UseCount
// is 0. With 4 entries, a start of 3 and entry 3 in use, the next step tries (3 + 1) % 4 = 0. A
// null handle, a failed lock, an empty pool and a fully used pool all give
// KOP_TRANSMIT_BUFFER_NONE.
uint32_t _KopAcquireTransmitBuffer(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (handle == nullptr) return KOP_TRANSMIT_BUFFER_NONE;
    if (KopAcquireSpinLock(&handle->TransmitBufferLock) != KOP_SUCCESS) return KOP_TRANSMIT_BUFFER_NONE;
    uint32_t found = KOP_TRANSMIT_BUFFER_NONE;
    // A missing array counts as zero entries, so the loop is skipped and the modulo by count is
    // never reached with 0.
    const uint32_t count = handle->TransmitBuffers != nullptr ? handle->TransmitBufferCount : 0;
    const uint32_t start = handle->TransmitBufferIndex;
    for (uint32_t step = 0; step < count; ++step) {
        uint32_t index = (start + step) % count;
        KOP_TRANSMIT_BUFFER& entry = handle->TransmitBuffers[index];
        if (entry.UseCount != 0) continue;
        entry.Owner = queue + 1;
        entry.UseCount = 1;
        // The round-robin index moves on by one from where it was, not past the entry found.
        handle->TransmitBufferIndex = start + 1 >= count ? 0 : start + 1;
        found = index;
        break;
    }
    KopReleaseSpinLock(&handle->TransmitBufferLock);
    return found;
}

// Each added reference needs a release of its own: acquiring leaves UseCount at 1, one call here
// makes it 2, and the entry is free again after two releases.
uint32_t _KopAddTransmitBufferReference(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t queue) {
    if (handle == nullptr || !IsOwnedEntry(handle, index, queue)) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquireSpinLock(&handle->TransmitBufferLock);
    if (status != KOP_SUCCESS) return status;
    ++handle->TransmitBuffers[index].UseCount;
    KopReleaseSpinLock(&handle->TransmitBufferLock);
    return KOP_SUCCESS;
}

// Gives back one reference. The caller's index is overwritten with KOP_TRANSMIT_BUFFER_NONE even
// while other references remain, so each holder has to keep its own copy of the index.
uint32_t _KopReleaseTransmitBuffer(KOP_ADAPTER_HANDLE handle, uint32_t* index, uint32_t queue) {
    if (handle == nullptr || index == nullptr || !IsOwnedEntry(handle, *index, queue)) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquireSpinLock(&handle->TransmitBufferLock);
    if (status != KOP_SUCCESS) return status;
    KOP_TRANSMIT_BUFFER& entry = handle->TransmitBuffers[*index];
    if (entry.UseCount != 0) {
        // The owner goes with the last reference; until then the queue can still add and release
        // references.
        if (--entry.UseCount == 0) entry.Owner = 0;
        *index = KOP_TRANSMIT_BUFFER_NONE;
    }
    KopReleaseSpinLock(&handle->TransmitBufferLock);
    return KOP_SUCCESS;
}

// Marks the entries free whoever holds them and keeps their DMA buffers. The round-robin index is
// reset even when there is no pool and the call reports that a start is required.
uint32_t _KopResetTransmitBuffers(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    handle->TransmitBufferIndex = 0;
    if (handle->TransmitBufferCount == 0 || handle->TransmitBuffers == nullptr) {
        return KOP_ADAPTER_START_REQUIRED_OPERATION;
    }
    for (uint32_t i = 0; i < handle->TransmitBufferCount; ++i) {
        handle->TransmitBuffers[i].UseCount = 0;
        handle->TransmitBuffers[i].Owner = 0;
    }
    return KOP_SUCCESS;
}

// Takes no lock, so the number is a snapshot that the next acquire or release changes.
uint32_t _KopCountFreeTransmitBuffers(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->TransmitBuffers == nullptr) return 0;
    const KOP_TRANSMIT_BUFFER* entries = handle->TransmitBuffers;
    return static_cast<uint32_t>(std::count_if(entries, entries + handle->TransmitBufferCount,
                                               [](const KOP_TRANSMIT_BUFFER& entry) { return entry.UseCount == 0; }));
}

uint32_t _KopGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    // The pool is read from the handle record: only an opened adapter has one.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t descriptors = 0;
    // The descriptors belong to one queue while the buffers are shared by the whole adapter. The
    // smaller number limits the queue: 100 descriptors with 12 free buffers give 12.
    uint32_t status = _KopGetTransmitDescriptorCountOnQueue(handle, queue, &descriptors);
    if (status != KOP_SUCCESS) return status;
    *count = std::min(descriptors, _KopCountFreeTransmitBuffers(handle));
    return KOP_SUCCESS;
}

// ---- descriptors ----

void* _KopReadDescriptorFromDevice(void* ring, void* local, uint32_t kind, bool ring_mapped) {
    // The caller has to use the returned pointer, not local: for a mapped ring it is the ring
    // itself and local stays untouched. Only the other path copies the descriptor.
    if (ring_mapped && KopIsUserSpaceMappingAvailable()) return ring;
    if (ring == nullptr || local == nullptr) return nullptr;
    KopKtoUMemcpy(local, ring, DescriptorBytes(kind));
    return local;
}

void _KopWriteDescriptorToDevice(void* ring, const void* local, uint32_t kind, bool ring_mapped) {
    // A mapped ring was written in place by the caller.
    if (ring_mapped && KopIsUserSpaceMappingAvailable()) return;
    // There is no status to return, so a null pointer drops the write silently.
    if (ring == nullptr || local == nullptr) return;
    KopUtoKMemcpy(ring, local, DescriptorBytes(kind));
}

void* _KopGetBufferVirtualAddress(void* address, uint32_t /*size*/) { return address; }

void _KopPrintDescriptor(const void* descriptor, uint32_t kind) {
    if (descriptor == nullptr) return;
    // Eight words are exactly the 32 bytes of a large descriptor. A small one fills the first
    // four, and only those are printed. Copying first also means the descriptor needs no
    // particular alignment.
    uint32_t words[8] = {};
    std::memcpy(words, descriptor, DescriptorBytes(kind));
    if (kind < KOP_DESCRIPTOR_KIND_LARGE) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, " LowPart.LowDword:\t%08X LowPart.HighDword:\t%08X\n", words[0],
                      words[1]);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, " HighPart.LowDword:\t%08X HighPart.HighDword:\t%08X\n", words[2],
                      words[3]);
        return;
    }
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, " PartOne.LowDword:\t%08X LowPart.HighDword:\t%08X\n", words[0], words[1]);
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, " PartTwo.LowDword:\t%08X HighPart.HighDword:\t%08X\n", words[2], words[3]);
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, " PartThree.LowDword:\t%08X PartThree.HighDword:\t%08X\n", words[4],
                  words[5]);
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, " PartFour.LowDword:\t%08X PartFour.HighDword:\t%08X\n", words[6], words[7]);
}
