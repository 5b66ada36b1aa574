// 100G transmit path and completion tracking: data and context descriptors written to a transmit
// ring from the handle's transmit buffer pool, the doorbell, the free-descriptor count by each
// resource calculation method (descriptor write-back, head register, completion queue), the
// confirmation of a transmission, checksum and segmentation offload fields, and the transmit
// completion queue with its registers.
#include <cstring>

#include "halv_i.h"
#include "halv_osdep.h"
#include "halv_txrx.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "kopregistry.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Sends packets by writing 16-byte descriptors at a queue's Tail and ringing its doorbell, and
// finds out which ones the device has finished. A send first asks for the free count, which
// refreshes Head and releases the pool buffers behind it; it then takes a buffer, notes its index
// in BufferIndexes for the slot, writes the descriptor and moves Tail. The calculation method on
// the handle decides whether Head comes from written-back descriptors or from a register, and how
// a confirmation is found. Under the completion queue method, the family state holds one
// completion ring, which must be set up before that method takes effect.
constexpr uint32_t kTxpError = 0x800018;
constexpr uint32_t kTxpInfo = 0x18;
constexpr uint32_t kTxpTrace = 0x20;
constexpr const char* kTxpFile = "adapters/module7/halv_txrx";
constexpr uint32_t kTxpDescriptorBytes = 16;
constexpr uint32_t kTxpMethodDefault = 0, kTxpMethodWriteback = 1, kTxpMethodHead = 4, kTxpMethodCq = 8;
// Descriptors held back from the reported free count, so that callers stop before the ring is
// full.
constexpr uint32_t kTxpHeldBack = 10;
// The low four bits of the second qword hold the type: 0 is data not yet finished, 1 a context
// descriptor, 0xF a descriptor the device has finished.
constexpr uint64_t kTxpTypeMask = 0xF;
constexpr uint64_t kTxpTypeDone = 0xF;
constexpr uint64_t kTxpTypeContext = 0x1;
// Completion queue registers of queue n.
constexpr uint32_t kTxpCqBaseLow = 0xF0800, kTxpCqBaseHigh = 0xF1000, kTxpCqLength = 0xF1800,
                   kTxpCqGeneration = 0xF2000, kTxpCqPf = 0xF2800, kTxpCqCache = 0xF3800;
constexpr uint32_t kTxpCqCount = 512;
constexpr uint32_t kTxpCqEntries = 32;
constexpr uint32_t kTxpCqEntryBytes = 64;
constexpr uint32_t kTxpCqCacheEntries = 16;
// Preset for a search that finds no entry; it lies outside the types 1 to 3 that the confirmation
// accepts.
constexpr uint32_t kTxpCqNoMatch = 7;

KopHalvFamilyState* TxpState(KOP_ADAPTER_HANDLE handle) { return _KopHalvGetFamilyState(handle); }

uint64_t TxpLoad(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}
void TxpStore(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The longest packet a pool buffer takes: the smaller of the DMA allocation limit and the frame
// limit.
uint32_t TxpBufferBytes() {
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    return dma < KOP_HALV_MAX_FRAME ? dma : KOP_HALV_MAX_FRAME;
}

// Null stands for a missing state, a queue number out of range or a queue without a ring, so
// callers need this one check.
KopHalvTxControl* TxpQueue(KopHalvFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->TxControl == nullptr || queue >= state->TxQueueCount) return nullptr;
    KopHalvTxControl* tx = &state->TxControl[queue];
    return tx->Ring != nullptr ? tx : nullptr;
}

uint32_t TxpRead(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    return _KopHalvReadMacRegister32(handle, reg, value);
}
uint32_t TxpWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    return _KopHalvWriteMacRegister32(handle, reg, value);
}

// The free descriptors between the tail and the head, after releasing the buffers of the
// descriptors the device finished: the walk goes back from the head over at most `free`
// descriptors until an entry without a buffer.
uint32_t TxpFreeBehindHead(KOP_ADAPTER_HANDLE handle, KopHalvTxControl* tx, uint32_t queue, uint32_t* count) {
    const uint32_t head = tx->Head;
    // A register-based head is stored unchecked, so a value outside the ring is caught here and
    // reported as no room, not as an error.
    if (head >= tx->DescriptorCount) {
        KopDebugPrint(kTxpError, "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n", head,
                      tx->DescriptorCount);
        *count = 0;
        return KOP_SUCCESS;
    }
    uint32_t free;
    // Head ahead of Tail leaves the gap between them free. For example Tail 100 and Head 130 give
    // 30 free, and 20 are reported.
    if (head > tx->Tail) {
        free = head - tx->Tail;
        KopDebugPrint(kTxpTrace, "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tx->Tail,
                      head, tx->DescriptorCount, free);
    } else {
        // The free part wraps over the ring's end: 512 descriptors, Tail 500 and Head 10 give 22.
        // Equal values mean an empty ring and give all 512.
        free = head - tx->Tail + tx->DescriptorCount;
        KopDebugPrint(kTxpTrace, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tx->Tail,
                      head, tx->DescriptorCount, free);
    }
    // Head names the first unfinished descriptor, so the newest finished one is just before it,
    // wrapping at 0.
    uint32_t at = head == 0 ? tx->DescriptorCount - 1 : head - 1;
    // The bound stops the walk at Tail, so it cannot reach the descriptors the device still works
    // on.
    for (uint32_t i = 0; i < free; ++i) {
        if (tx->BufferIndexes[at] == KOP_TRANSMIT_BUFFER_NONE) break;
        _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[at], queue);
        at = at == 0 ? tx->DescriptorCount - 1 : at - 1;
    }
    *count = free > kTxpHeldBack ? free - kTxpHeldBack : 0;
    return KOP_SUCCESS;
}

// Each completion queue has its own 32-bit register in a block, hence 4 bytes per queue number.
uint32_t TxpReadCqRegister(KOP_ADAPTER_HANDLE handle, uint32_t base, uint32_t n, uint32_t* value) {
    if (handle == nullptr || n >= kTxpCqCount || value == nullptr) return KOP_INVALID_PARAMETER;
    return TxpRead(handle, base + 4 * n, value);
}

}  // namespace

uint32_t _KopHalvGetSupportedResourceMethods(KOP_ADAPTER_HANDLE /*handle*/, uint8_t transmit) {
    // A bit mask of the method values: 13 is write-back (1), head (4) and completion queue (8);
    // receive has write-back alone.
    return transmit != 0 ? 13 : 1;
}

// ---- completion queue registers ----

uint32_t _KopHalvReadPhysicalAddressOfCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint64_t* address) {
    if (handle == nullptr || n >= kTxpCqCount || address == nullptr) {
        KopDebugPrint(kTxpError, "Parameter invalid: %p, %d, %p\n", static_cast<void*>(handle), n,
                      static_cast<void*>(address));
        return KOP_INVALID_PARAMETER;
    }
    uint32_t low = 0, high = 0;
    uint32_t status = TxpRead(handle, kTxpCqBaseLow + 4 * n, &low);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot read low part of PA for %d queue\n", n);
        return status;
    }
    status = TxpRead(handle, kTxpCqBaseHigh + 4 * n, &high);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot read high part of PA for %d queue\n", n);
        return status;
    }
    *address = static_cast<uint64_t>(high) << 32 | low;
    return KOP_SUCCESS;
}

// Points a completion queue at its ring. An address and length of 0 give the number back, because
// the search for a free one looks for a zero address. It stops at the first failed write, leaving
// the earlier registers changed.
uint32_t _KopHalvWritePhysicalAddressOfCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint64_t address,
                                                       uint32_t length) {
    if (handle == nullptr || n >= kTxpCqCount) {
        KopDebugPrint(kTxpError, "Parameter invalid: %p, %d, %llx\n", static_cast<void*>(handle), n,
                      static_cast<unsigned long long>(address));
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = TxpWrite(handle, kTxpCqBaseLow + 4 * n, static_cast<uint32_t>(address));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot write low part of PA for %d queue\n", n);
        return status;
    }
    status = TxpWrite(handle, kTxpCqBaseHigh + 4 * n, static_cast<uint32_t>(address >> 32));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot write high part of PA for %d queue\n", n);
        return status;
    }
    status = TxpWrite(handle, kTxpCqLength + 4 * n, length);
    if (status != KOP_SUCCESS) KopDebugPrint(kTxpError, "Cannot write ring length\n");
    return status;
}

// Takes the lowest queue number whose base address reads 0. This only looks: the number counts as
// taken once an address has been written to it.
uint32_t _KopHalvFindFreeCompletionQueueId(KOP_ADAPTER_HANDLE handle, uint32_t* n) {
    if (handle == nullptr || n == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kTxpCqCount; ++i) {
        uint64_t address = 0;
        if (_KopHalvReadPhysicalAddressOfCompletionQueue(handle, i, &address) != KOP_SUCCESS) {
            KopDebugPrint(kTxpError, "Cannot read physical address of completion queue: %s\n",
                          KopGetStatusText(KOP_RESOURCE_UNAVAILABLE));
            // A failed read ends the search, so it is reported like having no free number.
            break;
        }
        if (address == 0) {
            *n = i;
            return KOP_SUCCESS;
        }
    }
    return KOP_RESOURCE_UNAVAILABLE;
}

// Puts the owning PF in the low three bits of the queue's register, together with bit 14. Writing
// 0 to the same register undoes it.
uint32_t _KopHalvAssociateCompletionQueueIdWithPort(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t pf) {
    if (handle == nullptr || n >= kTxpCqCount || pf >= 8) {
        KopDebugPrint(kTxpError, "Parameter is incorrect: %p, %d, %d\n", static_cast<void*>(handle), n, pf);
        return KOP_INVALID_PARAMETER;
    }
    return TxpWrite(handle, kTxpCqPf + 4 * n, (pf & 7) | 0x4000);
}

// Gets zeroed DMA memory of 64 bytes per entry, so 32 entries take 2048 bytes. Failure shows only
// as a null pointer, since the status is still success; the caller must test the pointer.
uint32_t _KopHalvAllocateResourcesForCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t entries, void** pointer,
                                                     uint64_t* physical) {
    if (handle == nullptr || entries == 0 || pointer == nullptr || physical == nullptr) {
        KopDebugPrint(kTxpError, "Invalid parameter: %p, %d, %p, %p\n", static_cast<void*>(handle), entries,
                      static_cast<void*>(pointer), static_cast<void*>(physical));
        return KOP_INVALID_PARAMETER;
    }
    *physical = 0;
    *pointer = KopAllocateDeviceDmaMemory(handle, entries * kTxpCqEntryBytes, 0, physical, kTxpFile, __LINE__);
    if (*pointer != nullptr) std::memset(*pointer, 0, entries * kTxpCqEntryBytes);
    KopDebugPrint(kTxpInfo, "Allocated resources: %p (0x%llx)\n", *pointer, static_cast<unsigned long long>(*physical));
    return KOP_SUCCESS;
}

void _KopHalvFreeResourcesForCompletionQueue(KOP_ADAPTER_HANDLE handle, void* pointer) {
    if (pointer != nullptr) KopFreeDeviceDmaMemory(handle, pointer, kTxpFile, __LINE__);
}

uint32_t _KopHalvReadCompletionQueueDescriptorFromCache(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t index,
                                                        uint32_t* entry) {
    if (handle == nullptr || n >= kTxpCqCount || index >= kTxpCqCacheEntries || entry == nullptr) {
        KopDebugPrint(kTxpError, "Parameter is not correct: %p, %d, %d\n", static_cast<void*>(handle), n, index);
        return KOP_INVALID_PARAMETER;
    }
    // The cache is laid out by entry, then by queue: 512 queues of 4 bytes fill 0x800. Queue 3,
    // entry 2 is at 0xF3800 + 0x1000 + 0xC = 0xF480C.
    return TxpRead(handle, kTxpCqCache + 0x800 * index + 4 * n, entry);
}

// Returns the queue's generation bit. A failed read also gives 0, so the caller cannot tell the
// two apart.
uint32_t _KopHalvReadCompletionQueueGeneration(KOP_ADAPTER_HANDLE handle, uint32_t n) {
    uint32_t value = 0;
    if (TxpReadCqRegister(handle, kTxpCqGeneration, n, &value) != KOP_SUCCESS) return 0;
    return value & 1;
}

// Searches the 16 cached entries for the given transmit queue and returns its completion type. If
// no entry matches, the status is success and type keeps the caller's value, so it must be preset
// to something that is no completion.
uint32_t _KopHalvReadCompletionTypeFromCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t queue_id,
                                                       uint32_t generation, uint32_t* index, uint32_t* type) {
    if (handle == nullptr || type == nullptr || generation > 1) {
        KopDebugPrint(kTxpError, "Parameter is invalid: %p, %p, %u\n", static_cast<void*>(handle),
                      static_cast<void*>(type), generation);
        return KOP_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < kTxpCqCacheEntries; ++i) {
        uint32_t entry = 0;
        const uint32_t status = _KopHalvReadCompletionQueueDescriptorFromCache(handle, n, i, &entry);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kTxpError, "Cannot read completion queue descriptor from cache: %s\n", KopGetStatusText(status));
            return status;
        }
        // An entry such as 0x20058003 reads as queue 3 (bits 0 to 13), generation 1 (bit 15),
        // index 5 (bits 16 to 28) and type 1 (bits 29 to 31).
        if ((entry & 0x3FFF) != queue_id) continue;
        const uint32_t entry_generation = entry >> 15 & 1;
        // The first entry for the queue decides: with another generation it belongs to a different
        // pass, and the search does not go on.
        if (entry_generation != generation) {
            KopDebugPrint(kTxpError, "Found TxQueueID (%d) in the cache, but it has different generation: %d != %d\n",
                          queue_id, entry_generation, generation);
            return KOP_RESOURCE_UNAVAILABLE;
        }
        if (index != nullptr) *index = entry >> 16 & 0x1FFF;
        *type = entry >> 29;
        return KOP_SUCCESS;
    }
    return KOP_SUCCESS;
}

// Sets up the adapter's one completion queue: pick a number, bind it to the PF, allocate the ring,
// then write its address. A second call succeeds without doing anything.
uint32_t _KopHalvInitializeCompletionQueue(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr) {
        KopDebugPrint(kTxpError, "Handle is not valid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // The method must already be set on the handle, which is why
    // _KopHalvSetResourceCalculationMethod sets it before calling this.
    if (KopGetResourceCalculationMethod(handle, true) != kTxpMethodCq) {
        KopDebugPrint(kTxpError, "Resource method is not set to completion queue\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    if (state->CqReady != 0) {
        KopDebugPrint(kTxpInfo, "Completion queue already initialized, skipping...\n");
        return KOP_SUCCESS;
    }
    uint32_t n = 0;
    uint32_t status = _KopHalvFindFreeCompletionQueueId(handle, &n);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot find free completion Queue ID...\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    status = _KopHalvAssociateCompletionQueueIdWithPort(handle, n, state->Hw.pf_id);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot reserve completion Queue ID...\n");
        _KopHalvWritePhysicalAddressOfCompletionQueue(handle, n, 0, 0);
        return status;
    }
    void* ring = nullptr;
    uint64_t physical = 0;
    _KopHalvAllocateResourcesForCompletionQueue(handle, kTxpCqEntries, &ring, &physical);
    // The allocation reports success even without memory, so the pointer and address are what
    // count here.
    if (ring == nullptr || physical == 0) {
        KopDebugPrint(kTxpError, "Cannot allocate resources for completion queue: %s - 0x%llx/%p\n",
                      KopGetStatusText(KOP_RESOURCE_ALLOCATION_FAILED), static_cast<unsigned long long>(physical), ring);
        _KopHalvFreeResourcesForCompletionQueue(handle, ring);
        // The queue number stays free; the caller learns of it (the method is not switched).
        TxpWrite(handle, kTxpCqPf + 4 * n, 0);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    status = _KopHalvWritePhysicalAddressOfCompletionQueue(handle, n, physical, kTxpCqEntries);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot write resource address in registers\n");
        _KopHalvFreeResourcesForCompletionQueue(handle, ring);
        _KopHalvWritePhysicalAddressOfCompletionQueue(handle, n, 0, 0);
        return status;
    }
    // The state is filled in only after the registers hold the ring, so a failed setup leaves
    // CqReady at 0 and can be tried again.
    state->CqReady = 1;
    state->CqPhysical = physical;
    state->CqRing = ring;
    state->CqNumber = n;
    state->CqLength = kTxpCqEntries;
    return KOP_SUCCESS;
}

// Undoes the setup; with no queue set up it succeeds at once.
uint32_t _KopHalvReleaseCompletionQueue(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr) {
        KopDebugPrint(kTxpError, "Handle is invalid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (state->CqReady == 0) return KOP_SUCCESS;
    state->CqReady = 0;
    // The address is cleared before the memory is freed, so the device is not left with a pointer
    // to freed memory. If clearing fails, the ring is not freed.
    const uint32_t status = _KopHalvWritePhysicalAddressOfCompletionQueue(handle, state->CqNumber, 0, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Cannot clear physical address of CQ\n");
        return status;
    }
    if (state->CqRing == nullptr) {
        KopDebugPrint(kTxpError, "Cannot release memory\n");
        return KOP_INVALID_PARAMETER;
    }
    _KopHalvFreeResourcesForCompletionQueue(handle, state->CqRing);
    state->CqRing = nullptr;
    state->CqPhysical = 0;
    state->CqNumber = 0;
    state->CqLength = 0;
    return KOP_SUCCESS;
}

// ---- head and free-descriptor counts ----

uint32_t _KopHalvGetTransmitHead(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* head) {
    KopHalvFamilyState* state = TxpState(handle);
    KopHalvTxControl* tx = TxpQueue(state, queue);
    if (tx == nullptr || head == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t method = KopGetResourceCalculationMethod(handle, true);
    if (method == kTxpMethodHead || method == kTxpMethodCq) {
        // The completion-queue method counts from the same head register.
        KopDebugPrint(kTxpTrace, "Reading head via register.\n");
        uint32_t value = 0;
        const uint32_t status = TxpRead(handle, KOP_HALV_QTX_HEAD + 4 * queue, &value);
        if (status != KOP_SUCCESS) return status;
        // The raw register value is stored; TxpFreeBehindHead checks its range.
        tx->Head = value;
    } else if (method == kTxpMethodDefault || method == kTxpMethodWriteback) {
        KopDebugPrint(kTxpTrace, "Reading head via desc WB.\n");
        uint32_t at = tx->Head;
        // Walks from the old head towards the tail over what the device has written back. With
        // Head 4, Tail 8, a context descriptor at 4, finished ones at 5 and 6 and a pending one at
        // 7, Head becomes 7.
        while (at != tx->Tail) {
            uint8_t local[16];
            const auto* d = static_cast<const uint8_t*>(
                _KopReadDescriptorFromDevice(tx->Ring + at * kTxpDescriptorBytes, local, 0, false));
            const uint64_t type = TxpLoad(d + 8) & kTxpTypeMask;
            if (type == 0) break;
            at = at + 1 == tx->DescriptorCount ? 0 : at + 1;
            // A context descriptor does not move Head by itself; Head passes it when a finished
            // descriptor follows.
            if (type == kTxpTypeDone) tx->Head = at;
        }
        // Reaching the tail without meeting a pending descriptor means nothing is outstanding,
        // even when the last one was a context descriptor.
        if (at == tx->Tail) tx->Head = tx->Tail;
    } else {
        KopDebugPrint(kTxpError, "Unsupported resource method.\n");
        *head = tx->Head;
        return KOP_NOT_IMPLEMENTED;
    }
    *head = tx->Head;
    return KOP_SUCCESS;
}

// Free count for the default, write-back and head methods; the call for the head picks between
// descriptors and register. Counting also releases finished buffers, so it is part of the normal
// flow and not a mere query.
uint32_t _KopHalvGetTransmitDescriptorCountOnQueueWb(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDebugPrint(kTxpTrace, "Using descriptor writeback for TX resource count\n");
    if (count == nullptr || KopGetResourceCalculationMethod(handle, true) == kTxpMethodCq) {
        KopDebugPrint(kTxpError, "Resource count was null and method was set to comp q.\n");
        return KOP_INVALID_PARAMETER;
    }
    KopHalvTxControl* tx = TxpQueue(TxpState(handle), queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t head = 0;
    const uint32_t status = _KopHalvGetTransmitHead(handle, queue, &head);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxpError, "Could not get head.\n");
        return status;
    }
    return TxpFreeBehindHead(handle, tx, queue, count);
}

// The counterpart for the completion queue method, installed in the function table by
// _KopHalvSetResourceCalculationMethod. It refuses to run under another method.
uint32_t _KopHalvGetTransmitDescriptorCountOnQueueCq(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDebugPrint(kTxpTrace, "Using completion queue for TX resource count\n");
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr) {
        KopDebugPrint(kTxpError, "Adapter handle is not valid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (count == nullptr) {
        KopDebugPrint(kTxpError, "ResourceCount cannot be NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    if (KopGetResourceCalculationMethod(handle, true) != kTxpMethodCq) {
        KopDebugPrint(kTxpError, "ResourceMethod is not set to Completion Queue!\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    KopHalvTxControl* tx = TxpQueue(state, queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    // The device reports completions through the queue's head register as well as the completion
    // queue; the count is taken from the head as under the head method.
    uint32_t head = 0;
    const uint32_t status = _KopHalvGetTransmitHead(handle, queue, &head);
    if (status != KOP_SUCCESS) return status;
    return TxpFreeBehindHead(handle, tx, queue, count);
}

// Stores the method in slot 0 for transmit or 1 for receive, and for transmit also installs the
// matching count function. The two must agree, since each count function rejects the other's
// method.
uint32_t _KopHalvSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit) {
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr) {
        KopDebugPrint(kTxpError, "NULL pointer passed as Adapter Handle in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    const char* direction = transmit != 0 ? "transmit" : "receive";
    const uint32_t slot = transmit != 0 ? 0 : 1;
    if (method == kTxpMethodDefault || method == kTxpMethodWriteback || method == kTxpMethodHead) {
        const char* name = method == kTxpMethodDefault     ? "default"
                           : method == kTxpMethodWriteback ? "descriptor writeback"
                                                           : "head writeback";
        KopDebugPrint(kTxpInfo, "Setting %s resource calculation method to %s\n", direction, name);
        handle->ResourceCalculationMethod[slot] = method;
        if (transmit != 0) handle->Functions.GetTransmitDescriptorCountOnQueue = _KopHalvGetTransmitDescriptorCountOnQueueWb;
        return KOP_SUCCESS;
    }
    // The completion queue method exists for transmit only.
    if (method != kTxpMethodCq || transmit == 0) return KOP_INVALID_PARAMETER;
    if (state->CqReady == 0) {
        const uint32_t previous = handle->ResourceCalculationMethod[0];
        // The method is set ahead of the setup, which tests it, and put back if the setup fails,
        // so the old method and its count function stay in force.
        handle->ResourceCalculationMethod[0] = kTxpMethodCq;
        const uint32_t status = _KopHalvInitializeCompletionQueue(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kTxpError, "Completion Queue initialization failure\n");
            handle->ResourceCalculationMethod[0] = previous;
            return status;
        }
        if (state->CqReady == 0) return KOP_SUCCESS;
    }
    KopDebugPrint(kTxpInfo, "Setting %s resource calculation method to completion queue\n", "transmit");
    handle->Functions.GetTransmitDescriptorCountOnQueue = _KopHalvGetTransmitDescriptorCountOnQueueCq;
    handle->ResourceCalculationMethod[0] = kTxpMethodCq;
    return KOP_SUCCESS;
}

// ---- offload fields ----

uint32_t _KopHalvSetupChecksumOffloadInDesc(KOP_ADAPTER_HANDLE handle, uint8_t* descriptor) {
    KopDebugPrint(kTxpTrace, "Entering %s\n", __func__);
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    const uint32_t mode = handle->OffloadMode;
    uint64_t qw1 = TxpLoad(descriptor + 8);
    // Lengths go in as units, 2 bytes for L2 and 4 bytes for L3 and L4: headers of 14, 20 and 20
    // bytes become 7 at bit 16, 5 at bit 23 and 5 at bit 30.
    qw1 |= static_cast<uint64_t>((c.L2Length / 2) & 0x7FFF) << 16;
    qw1 |= static_cast<uint64_t>(c.L3Length / 4) << 23;
    qw1 |= static_cast<uint64_t>(c.L4Length / 4) << 30;
    // The IP field needs both the mode bit and a matching header flag; the value then depends on
    // IsIpv4 being 1, 0 or something else.
    if ((mode & 0x1) != 0 && (c.HeaderFlags & 0x3) != 0) qw1 |= c.IsIpv4 == 1 ? 0x600 : c.IsIpv4 == 0 ? 0x200 : 0x400;
    // A mode bit counts only if the parsed packet has the header that goes with it, so a mode set
    // for one protocol leaves other packets alone.
    const bool l4 = ((mode & 0x4) != 0 && (c.HeaderFlags & 0x10) != 0) ||
                    ((mode & 0x8) != 0 && (c.HeaderFlags & 0x20) != 0) ||
                    ((mode & 0x200000) != 0 && (c.HeaderFlags & 0x30) != 0);
    if (l4) {
        const int16_t kind = static_cast<int16_t>(c.L4Kind);
        // An L4Kind outside 0 to 2 requests nothing.
        qw1 |= kind == 0 ? 0x3000 : kind == 2 ? 0x2000 : kind == 1 ? 0x1000 : 0;
    }
    TxpStore(descriptor + 8, qw1);
    return KOP_SUCCESS;
}

// Fills in the offload fields for one packet and says whether a context descriptor must go out
// before the data descriptor. Segmentation comes first; checksum modes are looked at only when it
// does not apply.
uint32_t _KopHalvSetupHwOffloadInDesc(KOP_ADAPTER_HANDLE handle, uint8_t* descriptor, uint8_t* context,
                                      bool* context_needed) {
    KopDebugPrint(kTxpTrace, "Entering %s\n", __func__);
    *context_needed = false;
    const KOP_TX_OFFLOAD_CONTEXT& c = handle->TxOffloadContext;
    // Fields not set below must reach the device as 0, and the caller's array is not initialized.
    std::memset(context, 0, kTxpDescriptorBytes);
    if ((handle->OffloadMode & 0x2000) != 0 && (c.HeaderFlags & 0x10) != 0) {
        uint32_t mode = handle->OffloadMode;
        if (c.IsIpv4 == 1) mode |= 0x1;
        const int16_t kind = static_cast<int16_t>(c.L4Kind);
        if (kind == 0) mode |= 0x8;
        if (kind == 1) mode |= 0x4;
        if (kind == 2) mode |= 0x200000;
        // The checksum call reads the mode from the handle, so the bits that segmentation needs
        // are stored there first. They stay set for later packets.
        handle->OffloadMode = mode;
        _KopHalvSetupChecksumOffloadInDesc(handle, descriptor);
        TxpStore(context, 0);
        // Type 1 with command bit 4, the payload length from bit 30 and the segment size from bit
        // 50. A 3000-byte payload with segments of 1460 puts 3000 and 1460 there.
        TxpStore(context + 8, 0x11 | static_cast<uint64_t>(c.PayloadLength) << 30 |
                                  static_cast<uint64_t>(c.TcpSegmentSize) << 50);
        *context_needed = true;
    } else if ((handle->OffloadMode & 0x20000D) != 0) {
        // Without one of these header flags the checksum needs no context descriptor, only the
        // fields in the data descriptor.
        if ((c.HeaderFlags & 0x1800) != 0) {
            // A length that is a multiple of 4 already sits in place above the two low bits, which
            // are set. With length 20, flag 0x800 and a tunnel length of 8 the sum is 0x17 + 0x400
            // + 0x4000 = 0x4417; without the flag it is 0x4217.
            uint32_t low = ((c.FirstIpv4Length | 3u) + 0x200 + ((c.HeaderFlags & 0x800) != 0 ? 0x200 : 0)) |
                           static_cast<uint32_t>(c.TunnelLength / 2) << 12;
            std::memcpy(context, &low, 4);
            TxpStore(context + 8, kTxpTypeContext);
            *context_needed = true;
        }
        _KopHalvSetupChecksumOffloadInDesc(handle, descriptor);
    }
    return KOP_SUCCESS;
}

// ---- transmit ----

uint32_t _KopHalvTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* /*flags*/, void* descriptor) {
    if (handle == nullptr) {
        KopDebugPrint(kTxpError, "NULL pointer passed as Adapter Handle in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr) {
        KopDebugPrint(kTxpError, "KopAdapter is NULL in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    if (queue >= state->TxQueueCount) {
        KopDebugPrint(kTxpError, "Queue number is too big in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    if (state->TxControl == nullptr || state->TxControl[queue].Ring == nullptr) {
        KopDebugPrint(kTxpError, "TxControl is NULL in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    if (descriptor == nullptr) {
        KopDebugPrint(kTxpError, "TxDescriptor is NULL in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    KopHalvTxControl* tx = &state->TxControl[queue];
    // A packet longer than a pool buffer (or the 14-bit size field) cannot be carried.
    if (data != nullptr && size > TxpBufferBytes()) return KOP_INVALID_PARAMETER;
    uint8_t d[16];
    // Works on a copy, so the caller's descriptor is not changed.
    std::memcpy(d, descriptor, sizeof(d));
    uint64_t qw1 = TxpLoad(d + 8);
    const bool context = (qw1 & kTxpTypeMask) == kTxpTypeContext;
    uint32_t free = 0;
    // A send with data asks for transmit resources, while a bare descriptor asks only for
    // descriptors.
    uint32_t status = data != nullptr ? _KopGetTransmitResourceCountOnQueue(handle, queue, &free)
                                      : _KopGetTransmitDescriptorCountOnQueue(handle, queue, &free);
    if (status != KOP_SUCCESS) return status;
    tx->Available = free;
    // A margin on top of the descriptors already held back by the count.
    if (free < 4) return KOP_RESOURCE_UNAVAILABLE;
    if (data != nullptr && !context) {
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        if (index == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
        // The slot must remember its buffer: the free count and the confirmation release it
        // through this entry.
        tx->BufferIndexes[tx->Tail] = index;
        const KOP_TRANSMIT_BUFFER& buffer = handle->TransmitBuffers[index];
        std::memcpy(buffer.Address, data, size);
        // The size goes into bits 34 to 47. They are cleared first, since the caller's descriptor
        // may already hold a size there.
        qw1 = (qw1 & ~(uint64_t{0x3FFF} << 34)) | static_cast<uint64_t>(size & 0x3FFF) << 34;
        TxpStore(d, buffer.PhysicalAddress);
    }
    qw1 &= ~(uint64_t{1} << 6 | uint64_t{1} << 11 | uint64_t{1} << 15);
    TxpStore(d + 8, qw1);
    _KopWriteDescriptorToDevice(tx->Ring + tx->Tail * kTxpDescriptorBytes, d, 0, false);
    tx->Tail = tx->Tail + 1 == tx->DescriptorCount ? 0 : tx->Tail + 1;
    // A context descriptor applies to the data descriptor after it, so the doorbell waits until
    // that one is written and then covers both. The descriptor must be in the ring before this
    // write, which lets the device fetch it.
    if (!context) TxpWrite(handle, KOP_HALV_QTX_DOORBELL + 4 * queue, tx->Tail);
    // Remembers the generation that _KopHalvConfirmTransmit compares with; a different one tells
    // it to look for a completion.
    if (KopGetResourceCalculationMethod(handle, true) == kTxpMethodCq)
        state->CqGeneration = static_cast<uint8_t>(
            state->CqNumber < kTxpCqCount ? _KopHalvReadCompletionQueueGeneration(handle, state->CqNumber) : 0);
    return KOP_SUCCESS;
}

// Null data makes the call send the descriptor as it is, without taking a pool buffer.
uint32_t _KopHalvTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, descriptor);
}

// Builds the data descriptor for a packet and, if offloads ask for it, sends a context descriptor
// ahead of it.
uint32_t _KopHalvTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags) {
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t method = KopGetResourceCalculationMethod(handle, true);
    const bool writeback = method == kTxpMethodDefault || method == kTxpMethodWriteback;
    uint64_t command;
    if (flags != nullptr) {
        // Bit 0x20 is set whenever the write-back methods are in use, as their head walk waits for
        // finished descriptors. Bit 0x10 is left out only when flags are given with bit 0 clear.
        command = (*flags & 1) != 0 ? 0x30 : writeback ? 0x20 : 0;
    } else {
        command = writeback ? 0x30 : 0x10;
    }
    uint8_t d[16] = {};
    TxpStore(d + 8, command);
    // Offloads need both a mode on the handle and parsed header flags; otherwise the descriptor
    // carries the command bits alone.
    if (handle->OffloadMode != 0 && handle->TxOffloadContext.HeaderFlags != 0) {
        state->PacketContextChanged = 0;
        uint8_t context[16];
        bool needed = false;
        _KopHalvSetupHwOffloadInDesc(handle, d, context, &needed);
        // The context descriptor has to take the slot just before the data descriptor it
        // describes.
        if (needed && KopTransmitDescriptorOnQueue(handle, queue, context) != KOP_SUCCESS)
            KopDebugPrint(kTxpError, "ERROR: Failed to transmit context descriptor.\n");
    }
    return KopTransmitDataAndDescriptorOnQueue(handle, queue, data, size, flags, d);
}

// Waits until the last descriptor written is finished. It looks polls + 1 times with a microsecond
// between looks, so polls of 0 means a single look. Nothing may be sent on the queue in between,
// because the descriptor is found from Tail.
uint32_t _KopHalvConfirmTransmit(KOP_ADAPTER_HANDLE handle, KopHalvTxControl* tx, uint32_t polls, uint32_t queue) {
    KopHalvFamilyState* state = TxpState(handle);
    if (state == nullptr || tx == nullptr) {
        KopDebugPrint(kTxpError, "NULL pointer passed as Adapter Handle in %s\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    // Tail is the next slot to fill, so the last one written is just before it, wrapping at 0.
    const uint32_t last = tx->Tail == 0 ? tx->DescriptorCount - 1 : tx->Tail - 1;
    const bool cq = KopGetResourceCalculationMethod(handle, true) == kTxpMethodCq;
    for (uint32_t round = 0; round <= polls; ++round) {
        if (round != 0) KopDelayMicroseconds(1);
        if (cq) {
            const uint32_t generation = _KopHalvReadCompletionQueueGeneration(handle, state->CqNumber);
            // An unchanged generation means nothing new was written, so the cache is not searched
            // yet.
            if (generation == state->CqGeneration) continue;
            uint32_t type = kTxpCqNoMatch;
            const uint32_t status = _KopHalvReadCompletionTypeFromCompletionQueue(handle, state->CqNumber, tx->QueueId,
                                                                                  generation, nullptr, &type);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kTxpError, "Cannot read completion type: %s\n", KopGetStatusText(status));
                return status;
            }
            // Another type, including the preset for no match, keeps the wait going.
            if (type >= 1 && type <= 3) return KOP_SUCCESS;
            KopDebugPrint(kTxpTrace, "Transmission completion type: %d\n", type);
        } else {
            uint8_t local[16];
            const auto* d = static_cast<const uint8_t*>(
                _KopReadDescriptorFromDevice(tx->Ring + last * kTxpDescriptorBytes, local, 0, false));
            if ((TxpLoad(d + 8) & kTxpTypeMask) == kTxpTypeDone) {
                // Releases only this descriptor's buffer. The completion queue branch leaves its
                // buffer to the next free count.
                _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[last], queue);
                return KOP_SUCCESS;
            }
        }
    }
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

// The queue is looked up after the send, so Tail already stands behind the new descriptor when the
// wait starts.
uint32_t _KopHalvTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t polls, uint32_t* flags) {
    const uint32_t status = KopTransmitDataOnQueue(handle, queue, data, size, flags);
    if (status != KOP_SUCCESS) return status;
    KopHalvTxControl* tx = TxpQueue(TxpState(handle), queue);
    return _KopHalvConfirmTransmit(handle, tx, polls, queue);
}

uint32_t _KopHalvTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t polls, uint32_t* flags,
                                                      void* descriptor) {
    const uint32_t status = KopTransmitDataAndDescriptorOnQueue(handle, queue, data, size, flags, descriptor);
    if (status != KOP_SUCCESS) return status;
    KopHalvTxControl* tx = TxpQueue(TxpState(handle), queue);
    return _KopHalvConfirmTransmit(handle, tx, polls, queue);
}

// Copies equal-sized packets into pool buffers and prepares descriptors for them in the cache.
// Neither the ring nor Tail changes; _KopHalvTransmitPackets does that. On return count holds the
// number of descriptors prepared.
uint32_t _KopHalvLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count) {
    KopHalvTxControl* tx = TxpQueue(TxpState(handle), queue);
    if (tx == nullptr || packets == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    // A packet must be there and fit a pool buffer.
    if (packet_size == 0 || packet_size > TxpBufferBytes()) return KOP_INVALID_PARAMETER;
    uint32_t free = 0;
    // The status is not needed: free starts at 0, so a failed call ends as no room.
    KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    if (total_size < packet_size) return KOP_INVALID_PARAMETER;
    if (free == 0) return KOP_RESOURCE_UNAVAILABLE;
    // A remainder is ignored: 300 bytes in packets of 64 give 4 packets, and the last 44 bytes are
    // not sent. The size check above ensures at least one packet, which the modulo below depends
    // on.
    uint32_t n = total_size / packet_size;
    auto* indexes = static_cast<uint32_t*>(KopAllocateMemory(n * sizeof(uint32_t), kTxpFile, __LINE__));
    if (indexes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    *count = *count == 0xFFFFFFFF ? tx->DescriptorCount : (*count < free ? *count : free);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        if (index == KOP_TRANSMIT_BUFFER_NONE) {
            if (i == 0) {
                KopDebugPrint(kTxpError, "Not enough buffers (%d) to transmit any of the requested packets (%d)\n", i, n);
                KopFreeMemory(indexes, kTxpFile, __LINE__);
                return KOP_RESOURCE_UNAVAILABLE;
            }
            KopDebugPrint(kTxpError,
                          "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned buf will "
                          "be transmitted\n",
                          i, n);
            // Goes on with the packets that got a buffer; there is at least one, since having none
            // returned above.
            n = i;
            break;
        }
        indexes[i] = index;
        // The 64-bit offset keeps the product from wrapping at 32 bits.
        std::memcpy(handle->TransmitBuffers[index].Address, packets + static_cast<uint64_t>(i) * packet_size, packet_size);
    }
    const uint64_t qw1 = static_cast<uint64_t>(packet_size & 0x3FFF) << 34 | 0x30;
    uint32_t at = tx->Tail;
    // Packets repeat when count is larger than their number: 3 packets and a count of 8 use
    // buffers 0, 1, 2, 0, 1, 2, 0, 1.
    for (uint32_t j = 0; j < *count; ++j) {
        KopDebugPrint(kTxpTrace, "Copying buf offset %d to descriptor index %d for packetsize %d\n", j % n, at,
                      packet_size);
        const uint32_t index = indexes[j % n];
        // A buffer used again gets one more reference, so that releasing one descriptor does not
        // free it while others still point to it.
        if (j >= n) _KopAddTransmitBufferReference(handle, index, queue);
        tx->BufferIndexes[at] = index;
        uint8_t* d = tx->DescriptorCache + at * kTxpDescriptorBytes;
        TxpStore(d, handle->TransmitBuffers[index].PhysicalAddress);
        TxpStore(d + 8, qw1);
        at = at + 1 == tx->DescriptorCount ? 0 : at + 1;
    }
    KopFreeMemory(indexes, kTxpFile, __LINE__);
    return KOP_SUCCESS;
}

// Sends a batch with one doorbell. With packets it loads them first; with null packets it sends
// what the cache holds from Tail on, so it can follow an earlier load.
uint32_t _KopHalvTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count) {
    KopHalvTxControl* tx = TxpQueue(TxpState(handle), queue);
    if (tx == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    if (packets != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, count);
        KopDebugPrint(kTxpTrace, "Packet Count from KopLoadPackets = %d\n", *count);
        if (status != KOP_SUCCESS) return status;
        // A full ring would bring the tail round to where it started, which reads as empty, so 512
        // prepared descriptors become 510.
        if (*count == tx->DescriptorCount) *count -= 2;
    } else {
        uint32_t available = 0;
        const uint32_t status = _KopGetTransmitDescriptorCountOnQueue(handle, queue, &available);
        if (status != KOP_SUCCESS) return status;
        // Nothing was loaded in this call, so the count is cut here to what is free.
        if (available < *count) *count = available;
        KopDebugPrint(kTxpTrace, "Packet Count = %d\n", *count);
    }
    if (*count == 0) return KOP_SUCCESS;
    uint32_t tail = tx->Tail;
    for (uint32_t j = 0; j < *count && j < tx->DescriptorCount; ++j) {
        // The cache and the ring use the same index, so a prepared descriptor keeps the slot noted
        // in BufferIndexes.
        _KopWriteDescriptorToDevice(tx->Ring + tail * kTxpDescriptorBytes, tx->DescriptorCache + tail * kTxpDescriptorBytes,
                                    0, false);
        tail = tail + 1 == tx->DescriptorCount ? 0 : tail + 1;
    }
    uint32_t head = 0;
    // tx->Tail still has its old value here, so the write-back walk does not run into the new
    // descriptors. On failure the doorbell is not rung and Tail stays put.
    const uint32_t status = _KopHalvGetTransmitHead(handle, queue, &head);
    if (status != KOP_SUCCESS) return status;
    const uint32_t before_head = head == 0 ? tx->DescriptorCount - 1 : head - 1;
    // Keeps the tail from stopping right before the head: with 512 descriptors, head 0 and tail
    // 511, it becomes 510.
    if (tail == before_head) tail = tail == 0 ? tx->DescriptorCount - 1 : tail - 1;
    TxpWrite(handle, KOP_HALV_QTX_DOORBELL + 4 * queue, tail);
    KopDebugPrint(kTxpTrace, "Head = %d, Tail = %d\n", head, tail);
    // Stored after the doorbell with the same value, so the next send continues where the device
    // was told to stop.
    tx->Tail = tail;
    return KOP_SUCCESS;
}
