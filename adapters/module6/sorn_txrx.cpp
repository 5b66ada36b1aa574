// Adapter module 6: transmit and receive queues: descriptor rings and buffers, the queue
// registers, units, current queues, resource-count methods and the free and filled counts.
#include "sorn_txrx.h"

#include <cstring>

#include "kopdebug.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "koptime.h"

namespace {

constexpr const char* kSornQFile = "adapters/module6/sorn_txrx";
constexpr uint32_t kSornQLogEntry = 0x10000;
constexpr uint32_t kSornQLogQueueEntry = 0x10200;
constexpr uint32_t kSornQLogSetup = 0x200;
constexpr uint32_t kSornQLogMode = 0x18;
constexpr uint32_t kSornQLogDetail = 0x20;
constexpr uint32_t kSornQLogType = 0x800;
constexpr uint32_t kSornQLogError = 0x200000;
constexpr uint32_t kSornQTxDefault = 32;
constexpr uint32_t kSornQRxDefault = 128;
constexpr uint32_t kSornQAlign = 4096;
constexpr uint32_t kSornQBufferLimit = 15360;
constexpr uint32_t kSornQTxBytes = sizeof(KopSornTxDescriptor);
constexpr uint32_t kSornQRxBytes = sizeof(KopSornRxDescriptor);
constexpr uint32_t kSornQNone = 0xFFFFFFFF;
constexpr uint32_t kSornQDisablePolls = 21;
constexpr uint32_t kSornQDisableDelayMs = 5;
constexpr uint32_t kSornQTxUnit = 0x1, kSornQRxUnit = 0x10, kSornQRxUnits = 0x110;
constexpr uint32_t kSornQGlortMap = 0x30, kSornQGlortMaps = 8;
constexpr uint32_t kSornQRxBufferControl = 9;  // "PCIE_SRRCTL"

uint32_t SornQTx(uint32_t queue, uint32_t reg) { return KOP_SORN_TX_QUEUE + KOP_SORN_QUEUE_STRIDE * queue + reg; }
uint32_t SornQRx(uint32_t queue, uint32_t reg) { return KOP_SORN_RX_QUEUE + KOP_SORN_QUEUE_STRIDE * queue + reg; }

uint32_t SornQRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) { return _KopReadMacRegister32Value(handle, reg); }
uint32_t SornQWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    return KopWriteMacRegister32(handle, reg, value);
}

// The descriptor count of an allocation: the default for 0 and all ones, rounded up to a multiple
// of 8 (0 when that wraps).
uint32_t SornQRoundedCount(uint32_t count, uint32_t fallback) {
    if (count == 0 || count == 0xFFFFFFFF) count = fallback;
    return (count + 7) & ~7u;
}

// Ring bytes of `count` descriptors, 0 when they do not fit 32 bits.
uint32_t SornQRingBytes(uint32_t count, uint32_t descriptor_bytes) {
    return count > 0xFFFFFFFFu / descriptor_bytes ? 0 : count * descriptor_bytes;
}

KopSornTxQueue* SornQTxRecord(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr || state->TxQueues == nullptr || queue >= state->TxQueueCount) return nullptr;
    return &state->TxQueues[queue];
}

KopSornRxQueue* SornQRxRecord(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr || state->RxQueues == nullptr || queue >= state->RxQueueCount) return nullptr;
    return &state->RxQueues[queue];
}

void SornQReadTx(const KopSornTxQueue* tx, uint32_t index, KopSornTxDescriptor* d) {
    KopKtoUMemcpy(d, tx->Ring + uint64_t{index} * kSornQTxBytes, kSornQTxBytes);
}

bool SornQAllZero(const KopSornTxDescriptor& d) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    for (uint32_t i = 0; i < kSornQTxBytes; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The write-back walk over the whole ring from after next to use: done descriptors give their
// buffer back; the walk ends at the first descriptor that is in use and not done. The number of
// descriptors passed, and the index where it stopped (the count when it did not).
uint32_t SornQWritebackWalk(KOP_ADAPTER_HANDLE handle, KopSornTxQueue* tx, uint32_t queue, bool with_count_line) {
    const uint32_t count = tx->DescriptorCount;
    uint32_t passed = 0;
    uint32_t index = tx->NextToUse >= count ? 0 : tx->NextToUse;
    for (uint32_t step = 0; step < count; ++step) {
        index = index + 1 == count ? 0 : index + 1;
        KopSornTxDescriptor d{};
        SornQReadTx(tx, index, &d);
        const bool done = (d.Flags & KOP_SORN_TXD_DONE) != 0;
        if (!SornQAllZero(d) && !done) {
            const auto* words = reinterpret_cast<const uint32_t*>(&d);
            if (with_count_line) {
                KopDebugPrint(kSornQLogDetail,
                              "Desc index %d not clean, TX resources available: %d, 0x%08x'0x%08x 0x%08x'0x%08x\n",
                              index, passed, words[1], words[0], words[3], words[2]);
            } else {
                KopDebugPrint(kSornQLogDetail, "Desc index %d not clean, TX resources available: %d\n", index, passed);
            }
            break;
        }
        if (done && tx->BufferIndexes != nullptr && tx->BufferIndexes[index] != kSornQNone)
            _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[index], queue);
        ++passed;
    }
    return passed;
}

uint32_t SornQFailAllocation(KOP_ADAPTER_HANDLE handle, uint32_t queue, bool transmit) {
    if (transmit) {
        _KopSornFreeTransmitQueue(handle, queue);
    } else {
        _KopSornFreeReceiveQueue(handle, queue);
    }
    return KOP_RESOURCE_ALLOCATION_FAILED;
}

void SornQLogMethod(uint32_t method, bool transmit) {
    const char* side = transmit ? "transmit" : "receive";
    switch (method) {
        case KOP_SORN_METHOD_DEFAULT:
            KopDebugPrint(kSornQLogMode, "Setting %s resource calculation method to default\n", side);
            break;
        case KOP_SORN_METHOD_WRITEBACK:
            KopDebugPrint(kSornQLogMode, "Setting %s resource calculation method to descriptor writeback\n", side);
            break;
        case KOP_SORN_METHOD_HEAD_TAIL:
            KopDebugPrint(kSornQLogMode, "Setting %s resource calculation method to head/tail math\n", side);
            break;
        default:
            KopDebugPrint(kSornQLogMode, "Setting transmit resource calculation method to head writeback\n");
            break;
    }
}

}  // namespace

// ---- helpers shared with the packet code ----

uint32_t _KopSornBufferSize() {
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    return dma < kSornQBufferLimit ? dma : kSornQBufferLimit;
}

KopSornTxQueue* _KopSornTxQueueWithRing(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornTxQueue* tx = SornQTxRecord(handle, queue);
    return tx == nullptr || tx->Ring == nullptr || tx->DescriptorCount == 0 ? nullptr : tx;
}

KopSornRxQueue* _KopSornRxQueueWithRing(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornRxQueue* rx = SornQRxRecord(handle, queue);
    return rx == nullptr || rx->Ring == nullptr || rx->Buffers == nullptr || rx->DescriptorCount == 0 ? nullptr : rx;
}

// ---- allocation and release ----

uint32_t _KopSornAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t queues = KopGetTxQueueCount(handle);
    const bool fallback = count == 0 || count == 0xFFFFFFFF;
    const uint32_t pool = fallback ? (queues > kSornQTxDefault ? queues : kSornQTxDefault) : count;
    uint32_t status = KOP_SUCCESS;
    if (handle->TransmitBuffers == nullptr) {
        status = _KopAllocateTransmitBuffers(handle, pool, _KopSornBufferSize(), kSornQAlign);
        if (status != KOP_SUCCESS && status != KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED) return status;
    }
    if (state->TxQueues == nullptr || queues == 0) return status;
    for (uint32_t q = 0; q < queues; ++q) {
        const uint32_t per_queue = _KopSornAllocateTransmitResourcesPerQueue(handle, count, q);
        if (per_queue != KOP_SUCCESS) {
            KopDebugPrint(kSornQLogError, "%s: ERROR: Cannot allocate resources for all queues (%d) stopped at Q %d\n",
                          "_KopSornAllocateTransmitResources", queues, q);
            return per_queue;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopSornAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    KopSornTxQueue* tx = SornQTxRecord(handle, queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    if (tx->Ring == nullptr) {
        KopDebugPrint(kSornQLogDetail, "_KopSornAllocateTransmitResourcesPerQueue: AllocationAmount is %d\n",
                      count == 0 || count == 0xFFFFFFFF ? kSornQTxDefault : count);
        const uint32_t descriptors = SornQRoundedCount(count, kSornQTxDefault);
        if (descriptors == 0) {
            KopDebugPrint(kSornQLogDetail, "TX descriptor count is zero - skipping allocation.\n");
            return SornQFailAllocation(handle, queue, true);
        }
        const uint32_t bytes = SornQRingBytes(descriptors, kSornQTxBytes);
        if (bytes == 0) return SornQFailAllocation(handle, queue, true);
        tx->Ring = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, bytes, kSornQAlign, &tx->RingPhysical, kSornQFile, __LINE__));
        if (tx->Ring == nullptr) return SornQFailAllocation(handle, queue, true);
        tx->DescriptorCount = descriptors;
        KopDebugPrint(kSornQLogDetail, "TX descriptor ring at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(tx->RingPhysical >> 32), static_cast<uint32_t>(tx->RingPhysical));
        tx->RingCopy = static_cast<uint8_t*>(KopAllocateMemory(bytes, kSornQFile, __LINE__));
        tx->BufferIndexes = static_cast<uint32_t*>(KopAllocateMemory(descriptors * 4, kSornQFile, __LINE__));
        if (tx->RingCopy == nullptr || tx->BufferIndexes == nullptr) return SornQFailAllocation(handle, queue, true);
        for (uint32_t i = 0; i < descriptors; ++i) tx->BufferIndexes[i] = kSornQNone;
    }
    if (tx->HeadWriteback == nullptr) {
        tx->HeadWriteback = static_cast<uint32_t*>(KopAllocateDeviceDmaMemory(
            handle, sizeof(uint32_t), sizeof(uint32_t), &tx->HeadWritebackPhysical, kSornQFile, __LINE__));
        if (tx->HeadWriteback == nullptr) return SornQFailAllocation(handle, queue, true);
        const uint32_t unwritten = KOP_SORN_HEAD_UNWRITTEN;
        KopUtoKMemcpy(tx->HeadWriteback, &unwritten, sizeof(unwritten));
        KopDebugPrint(kSornQLogDetail, "TX head writeback at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(tx->HeadWritebackPhysical >> 32),
                      static_cast<uint32_t>(tx->HeadWritebackPhysical));
    }
    return KOP_SUCCESS;
}

uint32_t _KopSornAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxQueues == nullptr || state->RxQueueCount == 0) return KOP_SUCCESS;
    return _KopSornAllocateReceiveResourcesPerQueue(handle, count, 0);
}

uint32_t _KopSornAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    KopDebugPrint(kSornQLogQueueEntry, "Entering %s (Queue=%4d)\n", "_KopSornAllocateReceiveResourcesPerQueue", queue);
    KopSornRxQueue* rx = SornQRxRecord(handle, queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    if (rx->Ring == nullptr) {
        const uint32_t descriptors = SornQRoundedCount(count, kSornQRxDefault);
        if (descriptors == 0) {
            KopDebugPrint(kSornQLogDetail, "RX descriptor count is zero - skipping allocation.\n");
            return SornQFailAllocation(handle, queue, false);
        }
        const uint32_t bytes = SornQRingBytes(descriptors, kSornQRxBytes);
        if (bytes == 0) return SornQFailAllocation(handle, queue, false);
        KopDebugPrint(kSornQLogDetail, "Allocating RX descriptors ring\n");
        rx->Ring = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, bytes, kSornQAlign, &rx->RingPhysical, kSornQFile, __LINE__));
        if (rx->Ring == nullptr) return SornQFailAllocation(handle, queue, false);
        rx->DescriptorCount = descriptors;
        KopDebugPrint(kSornQLogDetail, "RX descriptor ring at physical addr: 0x%08X'%08X (virtual: 0x%p)\n",
                      static_cast<uint32_t>(rx->RingPhysical >> 32), static_cast<uint32_t>(rx->RingPhysical),
                      static_cast<void*>(rx->Ring));
        rx->RingCopy = static_cast<uint8_t*>(KopAllocateMemory(bytes, kSornQFile, __LINE__));
        if (rx->RingCopy == nullptr) return SornQFailAllocation(handle, queue, false);
    }
    if (rx->Buffers == nullptr) {
        KopDebugPrint(kSornQLogDetail, "Allocating RX Buffers\n");
        const uint32_t n = rx->DescriptorCount;  // n x 32 ring bytes fit 32 bits, so n x 8 does
        rx->BufferPhysical = static_cast<uint64_t*>(KopAllocateMemory(n * 8, kSornQFile, __LINE__));
        rx->Buffers = static_cast<uint8_t**>(KopAllocateMemory(n * 8, kSornQFile, __LINE__));
        if (rx->BufferPhysical == nullptr || rx->Buffers == nullptr) return SornQFailAllocation(handle, queue, false);
        rx->BufferCount = n;
        if (n == 0) {
            KopDebugPrint(kSornQLogDetail, "RX buffers count is zero - skipping allocation.\n");
            return SornQFailAllocation(handle, queue, false);
        }
        const uint32_t size = _KopSornBufferSize();
        for (uint32_t i = 0; i < n; ++i) {
            KopDebugPrint(kSornQLogDetail, "$$$ RX Buffer [%02d]:\n", i);
            rx->Buffers[i] = static_cast<uint8_t*>(
                KopAllocateDeviceDmaMemory(handle, size, kSornQAlign, &rx->BufferPhysical[i], kSornQFile, __LINE__));
            if (rx->Buffers[i] == nullptr) {
                KopDebugPrint(kSornQLogDetail, "KopSornAllocateReceiveResources: Rx Buffer Alloc Failed\n");
                return SornQFailAllocation(handle, queue, false);
            }
            KopKMemset(rx->Buffers[i], 0, size);
        }
    }
    return KOP_SUCCESS;
}

void _KopSornFreeTransmitQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornTxQueue* tx = SornQTxRecord(handle, queue);
    if (tx == nullptr) return;
    if (tx->Ring != nullptr) {
        KopDebugPrint(kSornQLogDetail, "Freeing TX descriptors.\n");
        KopFreeDeviceDmaMemory(handle, tx->Ring, kSornQFile, __LINE__);
    }
    KopFreeMemory(tx->RingCopy, kSornQFile, __LINE__);
    if (tx->HeadWriteback != nullptr) {
        KopDebugPrint(kSornQLogDetail, "Freeing TX Head write-back memory.\n");
        KopFreeDeviceDmaMemory(handle, tx->HeadWriteback, kSornQFile, __LINE__);
    }
    KopFreeMemory(tx->BufferIndexes, kSornQFile, __LINE__);
    tx->Ring = nullptr;
    tx->RingCopy = nullptr;
    tx->HeadWriteback = nullptr;
    tx->BufferIndexes = nullptr;
    tx->DescriptorCount = 0;
}

void _KopSornFreeReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornRxQueue* rx = SornQRxRecord(handle, queue);
    if (rx == nullptr) return;
    if (rx->Ring != nullptr) {
        KopDebugPrint(kSornQLogDetail, "Freeing RX descriptors.\n");
        KopFreeDeviceDmaMemory(handle, rx->Ring, kSornQFile, __LINE__);
    }
    KopFreeMemory(rx->RingCopy, kSornQFile, __LINE__);
    if (rx->Buffers != nullptr) {
        KopDebugPrint(kSornQLogDetail, "Freeing RX buffers.\n");
        for (uint32_t i = 0; i < rx->BufferCount; ++i)
            KopFreeDeviceDmaMemory(handle, rx->Buffers[i], kSornQFile, __LINE__);
    }
    KopFreeMemory(rx->Buffers, kSornQFile, __LINE__);
    KopFreeMemory(rx->BufferPhysical, kSornQFile, __LINE__);
    rx->Ring = nullptr;
    rx->RingCopy = nullptr;
    rx->Buffers = nullptr;
    rx->BufferPhysical = nullptr;
    rx->BufferCount = 0;
    rx->DescriptorCount = 0;
}

uint32_t _KopSornFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (_KopFreeTransmitBuffers(handle) != KOP_SUCCESS || state->TxQueues == nullptr) {
        KopDebugPrint(kSornQLogError, "%s: ERROR No resourcess allocated\n", "_KopSornFreeTransmitResources");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    uint32_t status = KOP_SUCCESS;
    for (uint32_t q = 0; q < state->TxQueueCount; ++q) {
        status = _KopSornDisableQueue(handle, q, 1);
        if (status != KOP_SUCCESS)
            KopDebugPrint(kSornQLogError, "%s: ERROR disable queue %d failed\n", "_KopSornFreeTransmitResources", q);
        _KopSornFreeTransmitQueue(handle, q);
    }
    return status;
}

uint32_t _KopSornFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxQueues == nullptr) {
        KopDebugPrint(kSornQLogError, "%s: ERROR No resourcess allocated\n", "_KopSornFreeReceiveResources");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    for (uint32_t q = 0; q < state->RxQueueCount; ++q) _KopSornFreeReceiveQueue(handle, q);
    return KOP_SUCCESS;
}

// ---- enable, disable, set-up ----

uint32_t _KopSornDisableQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    KopDebugPrint(kSornQLogEntry, "Entering %s. Disabling %5d %s queue.\n", "_KopSornDisableQueue", queue,
                  transmit ? "Transmit" : "Receive ");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (queue >= (transmit ? state->TxQueueCount : state->RxQueueCount)) return KOP_INVALID_PARAMETER;
    const uint32_t reg = transmit ? SornQTx(queue, KOP_SORN_QUEUE_CONTROL) : SornQRx(queue, KOP_SORN_QUEUE_CONTROL);
    const uint32_t bit = transmit ? KOP_SORN_TX_ENABLE : KOP_SORN_RX_ENABLE;
    const uint32_t control = SornQRead(handle, reg);
    if ((control & bit) == 0) return KOP_SUCCESS;
    if (transmit) {
        const uint32_t head = SornQRead(handle, SornQTx(queue, KOP_SORN_QUEUE_HEAD));
        const uint32_t tail = SornQRead(handle, SornQTx(queue, KOP_SORN_QUEUE_TAIL));
        if (head != tail)
            KopDebugPrint(kSornQLogMode, "_KopSornDisableQueue: Warning: TDH = %d, TDT = %d.\n", head, tail);
    }
    SornQWrite(handle, reg, control & ~bit);
    for (uint32_t poll = 0; poll < kSornQDisablePolls; ++poll) {
        KopDelayMilliseconds(kSornQDisableDelayMs);
        if ((SornQRead(handle, reg) & bit) == 0) return KOP_SUCCESS;
    }
    KopDebugPrint(kSornQLogError, "%s: Error could not disable the %s queue no %d\n", "_KopSornDisableQueue",
                  transmit ? "Tx" : "Rx", queue);
    return KOP_FAILED_DISABLE_QUEUE;
}

uint32_t _KopSornDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDebugPrint(kSornQLogEntry, "Entering %s\n", "_KopSornDisableRxQueue");
    return _KopSornDisableQueue(handle, queue, 0);
}

uint32_t _KopSornSetupTransmitStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (tx == nullptr || state == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t count = tx->DescriptorCount;
    KopKMemset(tx->Ring, 0, uint64_t{count} * kSornQTxBytes);
    tx->NextToUse = 0;
    tx->FreeDescriptors = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (tx->BufferIndexes[i] != kSornQNone) _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[i], queue);
        tx->BufferIndexes[i] = kSornQNone;
    }
    tx->NextToClean = 0;
    SornQWrite(handle, SornQTx(queue, 0), static_cast<uint32_t>(tx->RingPhysical));
    SornQWrite(handle, SornQTx(queue, 1), static_cast<uint32_t>(tx->RingPhysical >> 32));
    SornQWrite(handle, SornQTx(queue, 2), count * kSornQTxBytes);
    tx->HeadRegister = SornQTx(queue, KOP_SORN_QUEUE_HEAD);
    tx->TailRegister = SornQTx(queue, KOP_SORN_QUEUE_TAIL);
    SornQWrite(handle, tx->HeadRegister, 0);
    SornQWrite(handle, tx->TailRegister, 0);
    SornQWrite(handle, SornQTx(queue, 3), 0);
    SornQWrite(handle, SornQTx(queue, 0xE), 1);
    SornQWrite(handle, SornQTx(queue, 7), 0);
    SornQWrite(handle, SornQTx(queue, 0xC), (queue << 3) | 0x50000);
    const uint32_t reg = SornQTx(queue, KOP_SORN_QUEUE_CONTROL);
    uint32_t control = 0;
    const uint32_t mode = state->DefaultTxMode;
    if (KopReadMacRegister32(handle, reg, &control) == KOP_SUCCESS &&
        ((control & KOP_SORN_TX_PUSH) != 0) != (mode == 1)) {
        if (SornQWrite(handle, reg, mode == 1 ? KOP_SORN_TX_PUSH : 0) != KOP_SUCCESS)
            KopDebugPrint(kSornQLogMode, "Error: Setting TX mode = %s on queue %d failed.\n",
                          mode == 1 ? "Push" : "Pull", queue);
    }
    SornQWrite(handle, reg, SornQRead(handle, reg) | KOP_SORN_TX_ENABLE);
    return KOP_SUCCESS;
}

uint32_t _KopSornSetupReceiveStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDebugPrint(kSornQLogQueueEntry, "Entering %s (Queue=%4d)\n", "_KopSornSetupReceiveStructuresPerQueue", queue);
    KopSornRxQueue* rx = _KopSornRxQueueWithRing(handle, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t count = rx->DescriptorCount;
    rx->Available = 0;
    rx->DescriptorType = 1;
    SornQWrite(handle, KOP_SORN_DMA_UNITS, SornQRead(handle, KOP_SORN_DMA_UNITS) | kSornQRxUnits);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t read_format[4] = {rx->BufferPhysical[i], rx->BufferPhysical[i], 0, 0};
        KopUtoKMemcpy(rx->Ring + uint64_t{i} * kSornQRxBytes, read_format, kSornQRxBytes);
        std::memset(rx->RingCopy + uint64_t{i} * kSornQRxBytes, 0, kSornQRxBytes);
    }
    SornQWrite(handle, SornQRx(queue, 0), static_cast<uint32_t>(rx->RingPhysical));
    SornQWrite(handle, SornQRx(queue, 1), static_cast<uint32_t>(rx->RingPhysical >> 32));
    SornQWrite(handle, SornQRx(queue, 2), count * kSornQRxBytes);
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    const uint32_t code = dma >= kSornQBufferLimit ? 0x813C : ((dma >> 8) | 0x8100);
    KopDebugPrint(kSornQLogDetail, "Setting PCIE_SRRCTL to 0x%08x (sizeof(KOP_DESCRIPTOR)=%lu)\n", code,
                  static_cast<unsigned long>(kSornQRxBytes));
    SornQWrite(handle, SornQRx(queue, kSornQRxBufferControl), code);
    SornQWrite(handle, SornQRx(queue, 7), 0x301);
    rx->HeadRegister = SornQRx(queue, KOP_SORN_QUEUE_HEAD);
    rx->TailRegister = SornQRx(queue, KOP_SORN_QUEUE_TAIL);
    SornQWrite(handle, rx->HeadRegister, 0);
    SornQWrite(handle, rx->TailRegister, count - 1);
    rx->NextToClean = 0;
    SornQWrite(handle, SornQRx(queue, 3), 0);
    const uint32_t control = SornQRx(queue, KOP_SORN_QUEUE_CONTROL);
    SornQWrite(handle, control, SornQRead(handle, control) | 0xFD);
    SornQWrite(handle, rx->TailRegister, count - 1);
    return KOP_SUCCESS;
}

uint32_t _KopSornSetupTransmitStructures(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kSornQLogSetup, "%s: initializing transmit structures for all TX queues\n",
                  "_KopSornSetupTransmitStructures");
    for (uint32_t q = 0; q < state->TxQueueCount; ++q)
        static_cast<void>(_KopSornSetupTransmitStructuresPerQueue(handle, q));
    return KOP_SUCCESS;
}

uint32_t _KopSornSetupReceiveStructures(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kSornQLogSetup, "%s: initializing receive structures for all RX queues\n",
                  "_KopSornSetupReceiveStructures");
    for (uint32_t q = 0; q < state->RxQueueCount; ++q)
        static_cast<void>(_KopSornSetupReceiveStructuresPerQueue(handle, q));
    return KOP_SUCCESS;
}

uint32_t _KopSornSetupTxRxResources(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornQLogEntry, "Entering %s\n", "_KopSornSetupTxRxResources");
    const uint32_t rx = _KopSornSetupReceiveStructures(handle);
    if (rx != KOP_SUCCESS) return rx;
    KopDebugPrint(kSornQLogSetup, "Setting DGLORTMAP registers\n");
    for (uint32_t i = 0; i < kSornQGlortMaps; ++i) SornQWrite(handle, kSornQGlortMap + i, 0xFFFF0000);
    KopDebugPrint(kSornQLogMode, "_KopSornSetupTxRxResources: Set TX mode on all queues to %s\n",
                  KopGetTxMode(handle) != 0 ? "Push" : "Pull");
    return _KopSornSetupTransmitStructures(handle);
}

// ---- units and current queues ----

uint32_t _KopSornSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDebugPrint(kSornQLogEntry, "Entering %s (to %s)\n", "_KopSornSetTransmitUnit", enable ? "Enable" : "DISABLE");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable) {
        static_cast<void>(KopSetCurrentTxQueue(handle, state->CurrentTxQueue));
        SornQWrite(handle, KOP_SORN_DMA_UNITS, SornQRead(handle, KOP_SORN_DMA_UNITS) | kSornQTxUnit);
    } else {
        for (uint32_t q = 0; q < state->TxQueueCount; ++q) static_cast<void>(_KopSornDisableQueue(handle, q, 1));
        SornQWrite(handle, KOP_SORN_DMA_UNITS, SornQRead(handle, KOP_SORN_DMA_UNITS) & ~kSornQTxUnit);
    }
    return KOP_SUCCESS;
}

uint32_t _KopSornSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDebugPrint(kSornQLogEntry, "Entering %s (to %s)\n", "_KopSornSetReceiveUnit", enable ? "Enable" : "DISABLE");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable) {
        static_cast<void>(KopSetCurrentRxQueue(handle, state->CurrentRxQueue));
        SornQWrite(handle, KOP_SORN_DMA_UNITS, SornQRead(handle, KOP_SORN_DMA_UNITS) | kSornQRxUnit);
        KopSornRxQueue* rx = _KopSornRxQueueWithRing(handle, state->CurrentRxQueue);
        if (rx != nullptr)
            SornQWrite(handle, SornQRx(state->CurrentRxQueue, KOP_SORN_QUEUE_TAIL), rx->DescriptorCount - 1);
    } else {
        for (uint32_t q = 0; q < state->RxQueueCount; ++q) static_cast<void>(_KopSornDisableQueue(handle, q, 0));
        SornQWrite(handle, KOP_SORN_DMA_UNITS, SornQRead(handle, KOP_SORN_DMA_UNITS) & ~kSornQRxUnit);
    }
    return KOP_SUCCESS;
}

uint32_t _KopSornGetTxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    return state == nullptr ? 0 : state->TxQueueCount;
}

uint32_t _KopSornGetRxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    return state == nullptr ? 0 : state->RxQueueCount;
}

uint32_t _KopSornGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    return state == nullptr ? 0 : state->CurrentTxQueue;
}

uint32_t _KopSornGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    return state == nullptr ? 0 : state->CurrentRxQueue;
}

uint32_t _KopSornSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDebugPrint(kSornQLogEntry, "Entering %s\n", "_KopSornSetCurrentTxQueue");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (SornQTxRecord(handle, queue) == nullptr) return KOP_INVALID_PARAMETER;
    state->CurrentTxQueue = queue;
    uint32_t status = KOP_SUCCESS;
    if (state->TxQueues[queue].Ring == nullptr) {
        status = _KopSornAllocateTransmitResourcesPerQueue(handle, kSornQTxDefault, queue);
        if (status == KOP_SUCCESS) static_cast<void>(_KopSornSetupTransmitStructuresPerQueue(handle, queue));
    }
    if (!KopIsQueueEnabled(handle, queue, 1)) {
        const uint32_t reg = SornQTx(queue, KOP_SORN_QUEUE_CONTROL);
        SornQWrite(handle, reg, SornQRead(handle, reg) | KOP_SORN_TX_ENABLE);
    }
    return status;
}

uint32_t _KopSornSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDebugPrint(kSornQLogEntry, "Entering %s\n", "_KopSornSetCurrentRxQueue");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (SornQRxRecord(handle, queue) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    state->CurrentRxQueue = queue;
    uint32_t status = KOP_SUCCESS;
    if (state->RxQueues[queue].Ring == nullptr) {
        status = _KopSornAllocateReceiveResourcesPerQueue(handle, kSornQRxDefault, queue);
        if (status == KOP_SUCCESS) static_cast<void>(_KopSornSetupReceiveStructuresPerQueue(handle, queue));
    }
    if (!KopIsQueueEnabled(handle, queue, 0)) {
        const uint32_t reg = SornQRx(queue, KOP_SORN_QUEUE_CONTROL);
        SornQWrite(handle, reg, SornQRead(handle, reg) | KOP_SORN_RX_ENABLE);
    }
    return status;
}

bool _KopSornIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    if (transmit) return (SornQRead(handle, SornQTx(queue, KOP_SORN_QUEUE_CONTROL)) & KOP_SORN_TX_ENABLE) != 0;
    return (SornQRead(handle, SornQRx(queue, KOP_SORN_QUEUE_CONTROL)) & KOP_SORN_RX_ENABLE) != 0;
}

// ---- control structures and amounts ----

uint32_t _KopSornGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    return _KopSornGetTxControlStructureForQueue(handle, _KopSornGetCurrentTxQueue(handle), record);
}

uint32_t _KopSornGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    return _KopSornGetRxControlStructureForQueue(handle, _KopSornGetCurrentRxQueue(handle), record);
}

uint32_t _KopSornGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    const KopSornTxQueue* tx = SornQTxRecord(handle, queue);
    if (tx == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(record, tx, sizeof(*tx));
    return KOP_SUCCESS;
}

uint32_t _KopSornGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    const KopSornRxQueue* rx = SornQRxRecord(handle, queue);
    if (rx == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(record, rx, sizeof(*rx));
    return KOP_SUCCESS;
}

uint32_t _KopSornGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    const KopSornTxQueue* tx = SornQTxRecord(handle, _KopSornGetCurrentTxQueue(handle));
    if (tx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = tx->DescriptorCount;
    return KOP_SUCCESS;
}

uint32_t _KopSornGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    const KopSornRxQueue* rx = SornQRxRecord(handle, _KopSornGetCurrentRxQueue(handle));
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = rx->DescriptorCount;
    return KOP_SUCCESS;
}

// ---- methods and descriptor type ----

uint32_t _KopSornGetSupportedResourceMethods(KOP_ADAPTER_HANDLE /*handle*/, uint8_t transmit) {
    return transmit ? 7 : 3;
}

uint32_t _KopSornSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit) {
    const bool known = method <= KOP_SORN_METHOD_HEAD_TAIL || (method == KOP_SORN_METHOD_HEAD_WRITEBACK && transmit);
    if (!known) return KOP_INVALID_PARAMETER;
    SornQLogMethod(method, transmit != 0);
    handle->ResourceCalculationMethod[transmit ? 0 : 1] = method;
    return KOP_SUCCESS;
}

uint32_t _KopSornGetRxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    const uint32_t queue = _KopSornGetCurrentRxQueue(handle);
    const KopSornRxQueue* rx = SornQRxRecord(handle, queue);
    const uint32_t type = rx == nullptr ? 0 : rx->DescriptorType;
    KopDebugPrint(kSornQLogDetail, "Getting RX descriptor type %d for queue %d\n", type, queue);
    return type;
}

uint32_t _KopSornSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (type != 1 || state == nullptr || state->RxQueues == nullptr || state->RxQueueCount == 0)
        return KOP_INVALID_PARAMETER;
    for (uint32_t q = 0; q < state->RxQueueCount; ++q) {
        KopSornRxQueue& rx = state->RxQueues[q];
        if (rx.DescriptorType == type) continue;
        KopDebugPrint(kSornQLogType, "Setting descriptor type %d in queue %d\n", type, q);
        rx.DescriptorType = type;
        if (rx.Ring != nullptr) static_cast<void>(_KopSornSetupReceiveStructuresPerQueue(handle, q));
    }
    return KOP_SUCCESS;
}

// ---- counts ----

uint32_t _KopSornGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopDebugPrint(kSornQLogDetail, "Entering %s: (TX Queue = %X)\n", "_KopSornGetTransmitDescriptorCountOnQueue",
                  queue);
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    if (tx == nullptr) {
        KopDebugPrint(kSornQLogDetail, "%s: ERROR: no descriptors allocated for Queue %d\n",
                      "_KopSornGetTransmitDescriptorCountOnQueue", queue);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    const uint32_t n = tx->DescriptorCount;
    const uint32_t method = KopGetResourceCalculationMethod(handle, true);
    uint32_t free = 0;
    if (method == KOP_SORN_METHOD_HEAD_WRITEBACK || method == KOP_SORN_METHOD_HEAD_TAIL) {
        uint32_t head = 0;
        if (method == KOP_SORN_METHOD_HEAD_WRITEBACK) {
            KopDebugPrint(kSornQLogDetail, "Using Head-Writeback to calculate TX resource count\n");
            KopKtoUMemcpy(&head, tx->HeadWriteback, sizeof(head));
        } else {
            KopDebugPrint(kSornQLogDetail, "Using Head/Tail position for TX resource count\n");
            head = SornQRead(handle, tx->HeadRegister);
        }
        const uint32_t tail = SornQRead(handle, tx->TailRegister);
        // Indexes from the device (or never written) name no descriptor outside the ring.
        if (head >= n || tail >= n) {
            KopDebugPrint(kSornQLogDetail,
                          "Invalid value read from head writeback: Head = 0x%X, Descriptor count = 0x%X\n", head, n);
        } else {
            if (head > tail) {
                free = head - tail - 1;
                KopDebugPrint(kSornQLogDetail,
                              "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head, n,
                              free);
            } else {
                free = head - tail - 1 + n;
                KopDebugPrint(kSornQLogDetail,
                              "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head, n,
                              free);
            }
            uint32_t index = head;
            for (uint32_t k = 0; k < free; ++k) {
                index = index == 0 ? n - 1 : index - 1;
                if (tx->BufferIndexes[index] == kSornQNone) break;
                _KopReleaseTransmitBuffer(handle, &tx->BufferIndexes[index], queue);
            }
        }
    } else {
        KopDebugPrint(kSornQLogDetail, "Using Writeback for TX resource count\n");
        const uint32_t passed = SornQWritebackWalk(handle, tx, queue, true);
        free = passed == 0 ? 0 : passed - 1;
    }
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kSornQLogDetail, "%d TX resources available\n", free);
    *count = free;
    return KOP_SUCCESS;
}

uint32_t _KopSornGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopSornTxQueue* tx = _KopSornTxQueueWithRing(handle, queue);
    if (tx == nullptr) {
        KopDebugPrint(kSornQLogDetail, "%s: ERROR: no descriptors allocated for Queue %d\n",
                      "_KopSornGetTransmitResourceCountOnQueue", queue);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    if (KopGetResourceCalculationMethod(handle, true) == KOP_SORN_METHOD_WRITEBACK) {
        static_cast<void>(SornQWritebackWalk(handle, tx, queue, false));
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    const uint32_t n = tx->DescriptorCount;
    const uint32_t tail = SornQRead(handle, SornQTx(queue, KOP_SORN_QUEUE_TAIL));
    const uint32_t head = SornQRead(handle, SornQTx(queue, KOP_SORN_QUEUE_HEAD));
    uint32_t free = 0;
    if (head < n && tail < n) free = head > tail ? head - tail : head - tail + n;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = free;
    return KOP_SUCCESS;
}

uint32_t _KopSornGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    KopSornRxQueue* rx = _KopSornRxQueueWithRing(handle, queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t n = rx->DescriptorCount;
    const uint32_t method = KopGetResourceCalculationMethod(handle, false);
    uint32_t filled = 0;
    if (method == KOP_SORN_METHOD_DEFAULT || method == KOP_SORN_METHOD_HEAD_TAIL) {
        const uint32_t head = SornQRead(handle, rx->HeadRegister);
        const uint32_t tail = SornQRead(handle, rx->TailRegister);
        // The tail names the descriptor software handed back last: the filled ones lie after it,
        // up to the head.
        if (head < n && tail < n) filled = head > tail ? head - tail - 1 : head - tail - 1 + n;
    } else {
        uint32_t index = rx->NextToClean < n ? rx->NextToClean : 0;
        while (filled < n) {
            KopSornRxDescriptor d{};
            KopKtoUMemcpy(&d, rx->Ring + uint64_t{index} * kSornQRxBytes, kSornQRxBytes);
            if ((d.Status & KOP_SORN_RXD_DONE) == 0) break;
            ++filled;
            index = index + 1 == n ? 0 : index + 1;
        }
    }
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    rx->Available = filled;
    *count = filled;
    return KOP_SUCCESS;
}
