// 100G transmit and receive queue resources: the per-queue records and their device-visible rings,
// head write-back words and receive buffers, the queue contexts, enabling and disabling receive
// queues, the VSI set-up of the start and its tear-down, the current queues, the receive
// descriptor size, PXE mode, the default link settings and the maximum packet size.
#include "halv_txrx.h"

#include <cstring>

#include "halv_common.h"
#include "halv_i.h"
#include "halv_osdep.h"
#include "halv_sched.h"
#include "halv_switch.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopos.h"
#include "kopregistry.h"
#include "kopslottypes.h"
#include "kopstatus.h"
#include "kopstrings.h"
#include "koptime.h"

namespace {

// Allocates, programs and releases the LAN queues, working on the family state that holds the Tx
// and Rx control records, the queue counts, the current queue indexes and the hardware record. A
// queue gets its memory first, then its set-up clears the ring, hands a context to the device and,
// for receive, enables the queue. A non-null Ring marks a queue as allocated, and set-up refuses
// one without it. Release runs the other way: the device stops using the queue before its DMA
// memory is freed. Queues without memory can be allocated and set up when they are selected.
constexpr uint32_t kTxrxError = 0x800018;
constexpr uint32_t kTxrxInfo = 0x18;
constexpr uint32_t kTxrxLinkLog = 0x2000;
constexpr const char* kTxrxFile = "adapters/module7/halv_txrx";
constexpr uint32_t kTxrxDescriptorBytes = 16;
constexpr uint32_t kTxrxRingAlignment = 4096;
constexpr uint32_t kTxrxHeadAlignment = 16;
// 20 polls of 5 ms make the 100 milliseconds named in the enable and disable error messages;
// change them together.
constexpr uint32_t kTxrxEnablePolls = 20;
constexpr uint32_t kTxrxEnablePollMs = 5;
constexpr uint32_t kTxrxAddBufferBytes = 56;
constexpr uint32_t kTxrxTransmitMethodCq = 8;
constexpr uint8_t kTxrxTxDirection = 2;
constexpr uint8_t kTxrxRxDirection = 1;
// The firmware code that TxrxFirmwareText shows as "object already exists". The transmit set-up
// accepts it as success.
constexpr uint16_t kTxrxFwAlreadyExists = 13;

KopHalvFamilyState* TxrxState(KOP_ADAPTER_HANDLE handle) { return _KopHalvGetFamilyState(handle); }

// One size serves the transmit buffers, the receive buffers and the reported maximum packet size:
// the largest frame, or the DMA allocation limit where that is smaller.
uint32_t TxrxBufferBytes() {
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    return dma < KOP_HALV_MAX_FRAME ? dma : KOP_HALV_MAX_FRAME;
}

// The descriptor count of a request: the default for 0 and -1, else rounded up to a multiple of 8;
// 0 for a count the queue context's 13 bits cannot hold.
uint32_t TxrxDescriptorCount(uint32_t count, uint32_t fallback) {
    if (count == 0 || count == 0xFFFFFFFF) return fallback;
    // The limit is tested before rounding, so the addition below cannot wrap for large requests.
    // Callers treat 0 as an invalid parameter.
    if (count > KOP_HALV_MAX_DESCRIPTORS) return 0;
    // Adding 7 and clearing the low three bits rounds up: 100 gives 107 and then 104, 1 gives 8,
    // and 512 stays 512.
    return (count + 7) & ~7u;
}

// Names of shared-code statuses and firmware return codes for the log.
const char* TxrxSharedText(int32_t status) {
    switch (status) {
        case HALV_SUCCESS:
            return "success";
        case HALV_ERR_PARAM:
            return "invalid parameter";
        case HALV_ERR_INVAL_SIZE:
            return "invalid size";
        case HALV_ERR_NO_MEMORY:
            return "no memory";
        case HALV_ERR_CFG:
            return "configuration error";
        case HALV_ERR_MAX_LIMIT:
            return "limit reached";
        case HALV_ERR_AQ_ERROR:
            return "admin command error";
        case HALV_ERR_AQ_TIMEOUT:
            return "admin command timeout";
        default:
            return "shared-code error";
    }
}

const char* TxrxFirmwareText(uint32_t code) {
    switch (code) {
        case 0:
            return "OK";
        case 2:
            return "no entry";
        case 12:
            return "busy";
        case 13:
            return "object already exists";
        case 14:
            return "invalid argument";
        default:
            return "firmware error";
    }
}

uint32_t TxrxRead(halv_hw* hw, uint32_t reg) { return halv_rd32(hw, reg); }
void TxrxWrite(halv_hw* hw, uint32_t reg, uint32_t value) { halv_wr32(hw, reg, value); }

// Copes with a half-built queue: each pointer is tested and then cleared, so the allocation can
// call it at whatever point it failed and a second call does nothing. The firmware must have let
// go of the ring before this runs.
void TxrxFreeTxQueueMemory(KOP_ADAPTER_HANDLE handle, KopHalvTxControl* tx) {
    if (tx->Ring != nullptr) {
        KopDebugPrint(kTxrxInfo, "Freeing TX descriptors.\n");
        KopFreeDeviceDmaMemory(handle, tx->Ring, kTxrxFile, __LINE__);
        tx->Ring = nullptr;
        tx->RingPhysical = 0;
    }
    if (tx->DescriptorCache != nullptr) {
        KopFreeMemory(tx->DescriptorCache, kTxrxFile, __LINE__);
        tx->DescriptorCache = nullptr;
    }
    if (tx->HeadWriteback != nullptr) {
        KopDebugPrint(kTxrxInfo, "Freeing TX Head write-back memory.\n");
        KopFreeDeviceDmaMemory(handle, tx->HeadWriteback, kTxrxFile, __LINE__);
        tx->HeadWriteback = nullptr;
        tx->HeadWritebackPhysical = 0;
    }
    if (tx->BufferIndexes != nullptr) {
        KopFreeMemory(tx->BufferIndexes, kTxrxFile, __LINE__);
        tx->BufferIndexes = nullptr;
    }
}

// Works on a partly built queue in the same way. The receive queue has to be off, because the
// device writes into these buffers by DMA.
void TxrxFreeRxQueueMemory(KOP_ADAPTER_HANDLE handle, KopHalvRxControl* rx, uint32_t queue) {
    if (rx->Ring != nullptr) {
        KopDebugPrint(kTxrxInfo, "Freeing RX descriptors for Q%d.\n", queue);
        KopFreeDeviceDmaMemory(handle, rx->Ring, kTxrxFile, __LINE__);
        rx->Ring = nullptr;
        rx->RingPhysical = 0;
    }
    if (rx->Buffers != nullptr) {
        KopDebugPrint(kTxrxInfo, "Freeing RX buffers for Q%d.\n", queue);
        // BufferCount bounds the walk and null entries are skipped, which covers an allocation
        // that stopped part of the way through the buffers.
        for (uint32_t i = 0; i < rx->BufferCount; ++i)
            if (rx->Buffers[i] != nullptr) KopFreeDeviceDmaMemory(handle, rx->Buffers[i], kTxrxFile, __LINE__);
        KopFreeMemory(rx->Buffers, kTxrxFile, __LINE__);
        rx->Buffers = nullptr;
    }
    if (rx->BufferPhysical != nullptr) {
        KopFreeMemory(rx->BufferPhysical, kTxrxFile, __LINE__);
        rx->BufferPhysical = nullptr;
    }
    if (rx->DescriptorCache != nullptr) {
        KopFreeMemory(rx->DescriptorCache, kTxrxFile, __LINE__);
        rx->DescriptorCache = nullptr;
    }
    rx->BufferCount = 0;
}

// Polls the enabled bit of a receive queue until it reads `want`, 5 ms before each of 20 reads.
bool TxrxPollRxEnabled(halv_hw* hw, uint32_t queue, bool want) {
    for (uint32_t i = 0; i < kTxrxEnablePolls; ++i) {
        // The wait comes before the first read, so each real change of state costs at least 5 ms
        // per queue, even if the device reacts at once.
        KopDelayMilliseconds(kTxrxEnablePollMs);
        const bool enabled = (TxrxRead(hw, KOP_HALV_QRX_CTRL + 4 * queue) & KOP_HALV_QRX_ENABLED) != 0;
        if (enabled == want) return true;
    }
    return false;
}

}  // namespace

// Neither unit has a global switch here, so both calls succeed without touching the device.
// Receive is switched queue by queue in _KopHalvEnableRxQueue and _KopHalvDisableRxQueue.
uint32_t _KopHalvSetTransmitUnit(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) { return KOP_SUCCESS; }
uint32_t _KopHalvSetReceiveUnit(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) { return KOP_SUCCESS; }

// Stores the size in the adapter as well as returning it. The handle is used without a test, so it
// must be valid.
uint32_t _KopHalvCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    const uint32_t size = TxrxBufferBytes();
    handle->MaxPacketSize = size;
    return size;
}

// ---- transmit resources ----

uint32_t _KopHalvAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    // Builds only what is absent: a queue that has its ring keeps it, and `count` is then ignored.
    // The ring, its cached copy and the buffer index table are made as one group, so a non-null
    // Ring after success means all three exist. Any failure gives back all memory of the queue.
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_INVALID_PARAMETER;
    KopHalvTxControl* tx = &state->TxControl[queue];
    const char* failure = nullptr;
    if (tx->Ring == nullptr) {
        const uint32_t descriptors = TxrxDescriptorCount(count, KOP_HALV_DEFAULT_TX_DESCRIPTORS);
        if (descriptors == 0) return KOP_INVALID_PARAMETER;
        tx->DescriptorCount = descriptors;
        KopDebugPrint(kTxrxInfo, "TX Resources allocated %d\n", descriptors);
        // The device ring and the cached copy have the same size, 16 bytes per descriptor: 104
        // descriptors take 1664 bytes.
        const uint32_t bytes = descriptors * kTxrxDescriptorBytes;
        tx->Ring = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, bytes, kTxrxRingAlignment, &tx->RingPhysical, kTxrxFile, __LINE__));
        if (tx->Ring == nullptr) {
            failure = "ERROR: Tx Desc (DMA) alloc failed\n";
        } else {
            KopDebugPrint(kTxrxInfo, "TX Desc ring: v0x%p (p0x%16llx)\n", static_cast<void*>(tx->Ring),
                          static_cast<unsigned long long>(tx->RingPhysical));
            tx->DescriptorCache = static_cast<uint8_t*>(KopAllocateMemory(bytes, kTxrxFile, __LINE__));
            if (tx->DescriptorCache == nullptr) {
                failure = "ERROR: Tx Desc (cache) alloc failed\n";
            } else {
                tx->BufferIndexes =
                    static_cast<uint32_t*>(KopAllocateMemory(descriptors * sizeof(uint32_t), kTxrxFile, __LINE__));
                if (tx->BufferIndexes == nullptr) failure = "ERROR: Tx Buffer Index table alloc failed\n";
            }
        }
    }
    // Tested apart from the ring, so a queue that has a ring but no head word gets one.
    if (failure == nullptr && tx->HeadWriteback == nullptr) {
        tx->HeadWriteback = static_cast<uint32_t*>(KopAllocateDeviceDmaMemory(
            handle, 4, kTxrxHeadAlignment, &tx->HeadWritebackPhysical, kTxrxFile, __LINE__));
        if (tx->HeadWriteback == nullptr) {
            failure = "ERROR: Tx Head WB alloc failed\n";
        } else {
            KopDebugPrint(kTxrxInfo, "TX head writeback: v0x%p, p0x%llx\n", static_cast<void*>(tx->HeadWriteback),
                          static_cast<unsigned long long>(tx->HeadWritebackPhysical));
        }
    }
    if (failure != nullptr) {
        KopDebugPrint(kTxrxError, "%s", failure);
        KopDebugPrint(kTxrxError, "ERROR: TX Recource allocation failed.\n");
        TxrxFreeTxQueueMemory(handle, tx);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    // The packet buffers belong to the adapter, not to a queue, and are made only once. With no
    // explicit count there are at least 128, or one per queue if there are more: 16 queues give
    // 128, 200 queues give 200.
    if (handle->TransmitBuffers == nullptr) {
        uint32_t buffers = count;
        if (count == 0 || count == 0xFFFFFFFF) buffers = state->TxQueueCount > 128 ? state->TxQueueCount : 128;
        status = _KopAllocateTransmitBuffers(handle, buffers, TxrxBufferBytes(), 0);
        // Buffers that were allocated already are reported by a status of their own, which is fine
        // here and must not end the call.
        if (status != KOP_SUCCESS && status != KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED) return status;
    }
    // Without control records there are no queues to fill, so the status of the buffer allocation
    // is the result.
    if (state->TxControl == nullptr) return status;
    // Every Tx queue once: the caller's count is the descriptor count, not a queue count.
    for (uint32_t queue = 0; queue < state->TxQueueCount; ++queue) {
        // Stops at the first failing queue. The queues before it keep their memory, and a repeated
        // call passes over them because their rings exist.
        const uint32_t result = _KopHalvAllocateTransmitResourcesPerQueue(handle, count, queue);
        if (result != KOP_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: Cannot allocate resources for all queues (%d), stopped at Q %d\n",
                          state->TxQueueCount, queue);
            return result;
        }
    }
    return KOP_SUCCESS;
}

// Having nothing to free counts as success here, also for a queue number out of range, whereas the
// receive counterpart reports an error for it.
uint32_t _KopHalvFreeTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_SUCCESS;
    KopHalvTxControl* tx = &state->TxControl[queue];
    halv_hw* hw = &state->Hw;
    // A nonzero TEID records that the firmware knows the queue. The queue is taken from the
    // firmware before the memory is freed, since the device reads the ring by DMA.
    if (tx->QueueTeid != 0 && hw->port_info != nullptr) {
        const uint16_t handle_zero = 0;
        const uint16_t id = tx->QueueId;
        const uint32_t teid = tx->QueueTeid;
        if (halv_dis_vsi_txq(hw->port_info, hw->fw_vsi_num, 0, 1, &handle_zero, &id, &teid, HALV_NO_RESET, 0,
                             nullptr) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "Failed to disable Queue # %d in FW.\n", queue);
        }
        // Cleared so that freeing the queue a second time sends no second disable command.
        tx->QueueTeid = 0;
    }
    TxrxFreeTxQueueMemory(handle, tx);
    return KOP_SUCCESS;
}

// Queues go first and the shared packet buffers last. The result is that of the buffers alone.
uint32_t _KopHalvFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kTxrxInfo, "Entering %s\n", __func__);
    if (state->TxControl != nullptr)
        for (uint32_t queue = 0; queue < state->TxQueueCount; ++queue) _KopHalvFreeTransmitResourcesPerQueue(handle, queue);
    const uint32_t status = _KopFreeTransmitBuffers(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kTxrxError, "ERROR: Could not free Tx buffers.\n");
    return status;
}

// ---- receive resources ----

uint32_t _KopHalvAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    // Makes the ring and its cached copy, then one DMA buffer per 16-byte descriptor slot, with
    // the bus addresses in BufferPhysical for the set-up to place in the ring. As for transmit,
    // existing parts are kept and a failure releases everything the queue has.
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    KopHalvRxControl* rx = &state->RxControl[queue];
    const char* failure = nullptr;
    if (rx->Ring == nullptr) {
        const uint32_t descriptors = TxrxDescriptorCount(count, KOP_HALV_DEFAULT_RX_DESCRIPTORS);
        if (descriptors == 0) return KOP_INVALID_PARAMETER;
        rx->DescriptorCount = descriptors;
        KopDebugPrint(kTxrxInfo, "RX Resources allocated %d\n", descriptors);
        const uint32_t bytes = descriptors * kTxrxDescriptorBytes;
        rx->Ring = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, bytes, kTxrxRingAlignment, &rx->RingPhysical, kTxrxFile, __LINE__));
        if (rx->Ring == nullptr) {
            failure = "ERROR: Rx Desc (DMA) alloc failed\n";
        } else {
            KopDebugPrint(kTxrxInfo, "RX Desc ring: v0x%p (p0x%016llx)\n", static_cast<void*>(rx->Ring),
                          static_cast<unsigned long long>(rx->RingPhysical));
            rx->DescriptorCache = static_cast<uint8_t*>(KopAllocateMemory(bytes, kTxrxFile, __LINE__));
            if (rx->DescriptorCache == nullptr) failure = "ERROR: Rx Desc (cache) alloc failed\n";
        }
    }
    if (failure == nullptr && rx->Buffers == nullptr) {
        // The slot count comes from the record and not from `count`, so the buffers match a ring
        // that an earlier call made.
        const uint32_t slots = rx->DescriptorCount;
        rx->BufferPhysical = static_cast<uint64_t*>(KopAllocateMemory(slots * sizeof(uint64_t), kTxrxFile, __LINE__));
        if (rx->BufferPhysical == nullptr) {
            failure = "ERROR: Rx Buffer (physical ptr table) alloc failed\n";
        } else {
            rx->Buffers = static_cast<uint8_t**>(KopAllocateMemory(slots * sizeof(uint8_t*), kTxrxFile, __LINE__));
            if (rx->Buffers == nullptr) failure = "ERROR: Rx Buffer (virtual ptr table) alloc failed\n";
        }
        if (failure == nullptr) {
            // The zeroed table and the count must be in place before the first buffer is made: on
            // failure the clean-up walks all slots and frees those that are not null.
            std::memset(rx->Buffers, 0, slots * sizeof(uint8_t*));
            rx->BufferCount = slots;
            const uint32_t bytes = TxrxBufferBytes();
            // Ends at the first failed allocation. The buffers made so far are released by the
            // common failure path below.
            for (uint32_t i = 0; i < slots && failure == nullptr; ++i) {
                rx->Buffers[i] = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(
                    handle, bytes, kTxrxRingAlignment, &rx->BufferPhysical[i], kTxrxFile, __LINE__));
                if (rx->Buffers[i] == nullptr) {
                    failure = "ERROR: Rx Buffer (DMA) alloc failed\n";
                } else {
                    std::memset(rx->Buffers[i], 0, bytes);
                    KopDebugPrint(kTxrxInfo, "RX Buffer memory: v0x%p (p0x%llx)\n", static_cast<void*>(rx->Buffers[i]),
                                  static_cast<unsigned long long>(rx->BufferPhysical[i]));
                }
            }
        }
    }
    if (failure != nullptr) {
        KopDebugPrint(kTxrxError, "%s", failure);
        KopDebugPrint(kTxrxError, "ERROR: RX Recource allocation failed.\n");
        TxrxFreeRxQueueMemory(handle, rx, queue);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    return KOP_SUCCESS;
}

// Fills queue 0 only. _KopHalvSetCurrentRxQueue allocates another queue when it is first selected,
// which spares a full set of buffers for queues nobody uses.
uint32_t _KopHalvAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kTxrxInfo, "Entering %s\n", __func__);
    if (state->RxControl == nullptr) return KOP_INVALID_PARAMETER;
    return _KopHalvAllocateReceiveResourcesPerQueue(handle, count, 0);
}

uint32_t _KopHalvFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_RESOURCE_UNAVAILABLE;
    halv_hw* hw = &state->Hw;
    // The device may still write into the buffers while the enabled bit is set, so freeing is
    // refused. Call _KopHalvDisableRxQueue first, as _KopHalvFreeReceiveResources does.
    if ((TxrxRead(hw, KOP_HALV_QRX_CTRL + 4 * queue) & KOP_HALV_QRX_ENABLED) != 0) {
        KopDebugPrint(kTxrxError,
                      "ERROR: Rx queue no %d is still enabled. Disable queue prior to freeing its resources. \n", queue);
        return KOP_FAILED_DISABLE_QUEUE;
    }
    // The context holds the ring's address, so it is cleared before that memory goes back.
    halv_clear_rxq_ctx(hw, queue);
    TxrxFreeRxQueueMemory(handle, &state->RxControl[queue], queue);
    return KOP_SUCCESS;
}

// Goes on to the next queue after a failure, so one stuck queue does not keep the others from
// being freed. The status returned is that of the last failure.
uint32_t _KopHalvFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr) return KOP_SUCCESS;
    uint32_t result = KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->RxQueueCount; ++queue) {
        uint32_t status = _KopHalvDisableRxQueue(handle, queue);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: Could not disable Rx queue no %d\n", queue);
            result = status;
            // A queue that would not stop keeps its memory, because the device may still be using
            // it.
            continue;
        }
        status = _KopHalvFreeReceiveResourcesPerQueue(handle, queue);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: Could not free resources of Rx queue no %d\n", queue);
            result = status;
        }
    }
    return result;
}

// Sets the request bit and then waits for the device to show the separate enabled bit. The queue
// number goes straight into the register offset, 4 bytes per queue (queue 3 is at +12), so the
// caller must keep it below RxQueueCount. An enabled queue returns at once, without taking up a
// changed context.
uint32_t _KopHalvEnableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const uint32_t reg = KOP_HALV_QRX_CTRL + 4 * queue;
    const uint32_t value = TxrxRead(hw, reg);
    if ((value & KOP_HALV_QRX_ENABLED) != 0) return KOP_SUCCESS;
    TxrxWrite(hw, reg, value | KOP_HALV_QRX_ENABLE_REQUEST);
    if (!TxrxPollRxEnabled(hw, queue, true)) {
        KopDebugPrint(kTxrxError, "ERROR: Could not enable Rx queue no %d, although tried for 100 milliseconds\n",
                      queue);
        return KOP_FAILED_ENABLE_QUEUE;
    }
    return KOP_SUCCESS;
}

// Mirrors the enable: drops the request bit and waits for the enabled bit to clear. A queue that
// is off already returns without a wait, which keeps the tear-down of unused queues quick.
uint32_t _KopHalvDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const uint32_t reg = KOP_HALV_QRX_CTRL + 4 * queue;
    const uint32_t value = TxrxRead(hw, reg);
    if ((value & KOP_HALV_QRX_ENABLED) == 0) return KOP_SUCCESS;
    TxrxWrite(hw, reg, value & ~KOP_HALV_QRX_ENABLE_REQUEST);
    if (!TxrxPollRxEnabled(hw, queue, false)) {
        KopDebugPrint(kTxrxError, "ERROR: Could not disable Rx queue no %d, although tried for 100 milliseconds\n",
                      queue);
        return KOP_FAILED_ENABLE_QUEUE;
    }
    return KOP_SUCCESS;
}

bool _KopHalvIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return false;
    // Transmit has one enable bit in a common register, so the queue number matters only for
    // receive.
    if (transmit != 0) return (TxrxRead(&state->Hw, KOP_HALV_TX_ENABLE) & 1) != 0;
    return (TxrxRead(&state->Hw, KOP_HALV_QRX_CTRL + 4 * queue) & KOP_HALV_QRX_ENABLED) != 0;
}

// ---- records and queue selection ----

uint32_t _KopHalvGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->TxControl == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    // Copies the record as it is now: its pointers still refer to the live ring and tables, and
    // later changes to the indexes do not show in the copy. The caller's buffer must hold a whole
    // KopHalvTxControl and must not free what it points to.
    std::memcpy(record, &state->TxControl[state->CurrentTxQueue], sizeof(KopHalvTxControl));
    return KOP_SUCCESS;
}

// Same shallow copy for the current receive queue; the buffer must hold a whole KopHalvRxControl.
uint32_t _KopHalvGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr || record == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(record, &state->RxControl[state->CurrentRxQueue], sizeof(KopHalvRxControl));
    return KOP_SUCCESS;
}

// Unlike the variant for the current queue, this one takes its number from the caller and
// therefore checks it against the queue count.
uint32_t _KopHalvGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->TxControl == nullptr || record == nullptr || queue >= state->TxQueueCount)
        return KOP_INVALID_PARAMETER;
    std::memcpy(record, &state->TxControl[queue], sizeof(KopHalvTxControl));
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr || record == nullptr || queue >= state->RxQueueCount)
        return KOP_INVALID_PARAMETER;
    std::memcpy(record, &state->RxControl[queue], sizeof(KopHalvRxControl));
    return KOP_SUCCESS;
}

// This and the next three getters answer 0 when there is no family state, so 0 as a current queue
// can also mean that none exists.
uint32_t _KopHalvGetTxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    return state == nullptr ? 0 : state->TxQueueCount;
}
uint32_t _KopHalvGetRxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    return state == nullptr ? 0 : state->RxQueueCount;
}
uint32_t _KopHalvGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    return state == nullptr ? 0 : state->CurrentTxQueue;
}
uint32_t _KopHalvGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    return state == nullptr ? 0 : state->CurrentRxQueue;
}

// Selecting a queue without a ring allocates it with the default descriptor count and sets it up
// in the device; a queue with a ring is only selected. The selection is stored first and stays
// even if the later steps fail.
uint32_t _KopHalvSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_INVALID_PARAMETER;
    state->CurrentTxQueue = queue;
    if (state->TxControl[queue].Ring != nullptr) return KOP_SUCCESS;
    uint32_t status = _KopHalvAllocateTransmitResourcesPerQueue(handle, 0, queue);
    if (status == KOP_SUCCESS) status = _KopHalvSetupTransmitStructuresPerQueue(handle, queue);
    return status;
}

// The receive side of the same scheme. This is where queues other than 0 get their memory, as the
// start allocates only queue 0.
uint32_t _KopHalvSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    state->CurrentRxQueue = queue;
    if (state->RxControl[queue].Ring != nullptr) return KOP_SUCCESS;
    uint32_t status = _KopHalvAllocateReceiveResourcesPerQueue(handle, 0, queue);
    if (status == KOP_SUCCESS) status = _KopHalvSetupReceiveStructuresPerQueue(handle, queue);
    return status;
}

// Reports the size of the current queue, counted after rounding: a request for 100 reads back as
// 104. The output is set to 0 if there are no control records.
uint32_t _KopHalvGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    if (state->TxControl == nullptr) {
        *count = 0;
        KopDebugPrint(kTxrxError, "ERROR: Tx Resources not allocated.\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *count = state->TxControl[state->CurrentTxQueue].DescriptorCount;
    return KOP_SUCCESS;
}

uint32_t _KopHalvGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    if (state->RxControl == nullptr) {
        *count = 0;
        KopDebugPrint(kTxrxError, "ERROR: Rx Resources not allocated.\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *count = state->RxControl[state->CurrentRxQueue].DescriptorCount;
    return KOP_SUCCESS;
}

// Type 0 uses 16-byte descriptors and type 1 uses 32-byte ones. The type applies to all receive
// queues, and queues that have it already are not disturbed.
uint32_t _KopHalvSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || type > 1) return KOP_INVALID_PARAMETER;
    if (state->RxControl == nullptr || state->RxQueueCount == 0) return KOP_INVALID_PARAMETER;
    uint32_t result = KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->RxQueueCount; ++queue) {
        KopHalvRxControl* rx = &state->RxControl[queue];
        if (rx->DescriptorType == type) continue;
        KopDebugPrint(kTxrxInfo, "Setting descriptor type %d in queue %d\n", type, queue);
        rx->DescriptorType = type;
        // A queue without a ring only records the type; its set-up reads it later.
        if (rx->Ring == nullptr) continue;
        // The queue is set up again with the new size: disabled first, as the device reads its
        // context only when the queue is enabled.
        result = _KopHalvDisableRxQueue(handle, queue);
        if (result == KOP_SUCCESS) result = _KopHalvSetupReceiveStructuresPerQueue(handle, queue);
    }
    return result;
}

uint32_t _KopHalvGetRxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr) return 0;
    const uint32_t type = state->RxControl[state->CurrentRxQueue].DescriptorType;
    KopDebugPrint(kTxrxInfo, "Getting RX descriptor type %d for queue %d\n", type, state->CurrentRxQueue);
    return type;
}

// ---- queue set-up ----

uint32_t _KopHalvSetupTransmitStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    // Puts the software indexes, the ring and the device in the same empty state, then registers
    // the queue with the firmware. It needs the ring from the allocation and, with the completion
    // queue method, a completion queue that is ready.
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const uint32_t method = KopGetResourceCalculationMethod(handle, true);
    if (state->TxControl == nullptr || queue >= state->TxQueueCount) {
        KopDebugPrint(kTxrxError, "ERROR: Tx Control not allocated.\n");
        return KOP_INVALID_PARAMETER;
    }
    KopHalvTxControl* tx = &state->TxControl[queue];
    if (tx->Ring == nullptr) {
        KopDebugPrint(kTxrxError, "ERROR: Queue %d Tx Ring not allocated.\n", queue);
        return KOP_INVALID_PARAMETER;
    }
    // The context built below names the completion queue by number, so that queue has to exist
    // first.
    if (method == kTxrxTransmitMethodCq && state->CqReady == 0) {
        KopDebugPrint(kTxrxError, "Completion queue is not initialized\n");
        return KOP_INITIALIZATION_FAILED;
    }
    std::memset(tx->Ring, 0, tx->DescriptorCount * kTxrxDescriptorBytes);
    tx->Tail = 0;
    tx->Available = tx->DescriptorCount;
    // Marks each descriptor as holding no packet buffer, so nothing from before the reset is taken
    // for a buffer still in use.
    for (uint32_t i = 0; i < tx->DescriptorCount; ++i) tx->BufferIndexes[i] = KOP_TRANSMIT_BUFFER_NONE;
    tx->NextToClean = 0;
    tx->Reserved = 0;
    tx->Head = 0;

    halv_tlan_ctx ctx{};
    // The base is given in units of 128 bytes. The ring is aligned to 4096, so the shift loses
    // nothing: 0x12345000 becomes 0x2468A0.
    ctx.base = tx->RingPhysical >> 7;
    ctx.port_num = hw->port_info != nullptr ? hw->port_info->lport : 0;
    ctx.pf_num = hw->pf_id;
    ctx.vmvf_type = 2;
    ctx.src_vsi = hw->fw_vsi_num;
    // The write-back mode and the completion queue number go together: both are 0 unless the
    // completion queue method is in use.
    ctx.wb_mode = method == kTxrxTransmitMethodCq ? 1 : 0;
    ctx.cmpq_id = static_cast<uint16_t>(method == kTxrxTransmitMethodCq ? state->CqNumber : 0);
    ctx.qnum_in_func = static_cast<uint16_t>(queue);
    ctx.qlen = tx->DescriptorCount;
    ctx.tso_ena = 1;
    ctx.legacy_int = 1;
    halv_aqc_add_tx_qgrp group{};
    group.parent_teid = hw->port_info != nullptr ? hw->port_info->last_node_teid : 0;
    group.num_txqs = 1;
    group.txqs[0].txq_id = static_cast<uint16_t>(queue);
    group.txqs[0].info[1] = 1;
    // Packs the context structure into the byte layout that the admin command carries, so all of
    // its fields must be set before this call.
    int32_t shared = halv_set_ctx(hw, &ctx, group.txqs[0].txq_ctx, halv_tlan_ctx_info);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "Cannot set CTX: %s (%s)\n", TxrxSharedText(shared),
                      TxrxFirmwareText(hw->cq[HALV_CQ_ADMIN].last_fw_status));
        return KOP_CONFIGURATION_FAILED;
    }
    shared = halv_ena_vsi_txq(hw->port_info, hw->fw_vsi_num, 0, 0, 1, &group, kTxrxAddBufferBytes, nullptr);
    // An admin error is let through only if the firmware's last code is "already exists", which
    // lets the set-up run again for a queue that is already registered. Any other error ends the
    // set-up.
    if (shared != HALV_SUCCESS &&
        !(shared == HALV_ERR_AQ_ERROR && hw->cq[HALV_CQ_ADMIN].last_fw_status == kTxrxFwAlreadyExists)) {
        KopDebugPrint(kTxrxError, "Cannot add LAN txq: %s (%s)\n", TxrxSharedText(shared),
                      TxrxFirmwareText(hw->cq[HALV_CQ_ADMIN].last_fw_status));
        return KOP_CONFIGURATION_FAILED;
    }
    tx->QueueId = group.txqs[0].txq_id;
    // The TEID is kept for the tear-down, which uses it to disable the queue in the firmware.
    tx->QueueTeid = group.txqs[0].q_teid;
    // The device's head and doorbell go back to 0 to agree with the cleared ring and the Tail and
    // Head of 0 above.
    TxrxWrite(hw, KOP_HALV_QTX_HEAD + 4 * queue, 0);
    TxrxWrite(hw, KOP_HALV_QTX_DOORBELL + 4 * queue, 0);
    KopDebugPrint(kTxrxInfo, " AqData.txqs[0].tx_q_id: %d\n", tx->QueueId);
    KopDebugPrint(kTxrxInfo, " AqData.txqs[0].queue_teid: %d\n", tx->QueueTeid);
    KopDebugPrint(kTxrxInfo, "Setup transmit structures result: Success\n");
    return KOP_SUCCESS;
}

// Arms the whole ring with buffer addresses, writes the queue context and tail, and enables the
// queue last. The queue should be off on entry: the enable step returns early for a running queue,
// and the context is read only when the queue is enabled.
uint32_t _KopHalvSetupReceiveStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (state->RxControl == nullptr || queue >= state->RxQueueCount) {
        KopDebugPrint(kTxrxError, "ERROR: Rx Control not allocated.\n");
        return KOP_INVALID_PARAMETER;
    }
    KopHalvRxControl* rx = &state->RxControl[queue];
    if (rx->Ring == nullptr) {
        KopDebugPrint(kTxrxError, "ERROR: Queue %d Rx Ring not allocated.\n", queue);
        return KOP_INVALID_PARAMETER;
    }
    rx->ReadyCount = 0;
    const uint32_t type = rx->DescriptorType;
    // The ring memory stays the same for both types. 512 slots give 512 descriptors of 16 bytes
    // or, with type 1, 256 of 32 bytes, both filling 8192 bytes.
    const uint32_t descriptors = rx->DescriptorCount >> type;
    const uint32_t bytes = kTxrxDescriptorBytes << type;
    for (uint32_t i = 0; i < descriptors; ++i) {
        // Type 1 steps two slots at a time, so descriptor 3 sits in slot 6 and uses buffer 6; the
        // odd buffers lie idle.
        const uint32_t slot = i * (type + 1);
        uint8_t armed[32] = {};
        // The first 8 bytes carry the buffer's bus address and the rest stays 0. The cached copy
        // is cleared over the same span, so no old completion is seen in it.
        std::memcpy(armed, &rx->BufferPhysical[slot], 8);
        _KopWriteDescriptorToDevice(rx->Ring + slot * kTxrxDescriptorBytes, armed, type != 0 ? 4 : 0, false);
        std::memset(rx->DescriptorCache + slot * kTxrxDescriptorBytes, 0, bytes);
    }
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    halv_rlan_ctx ctx{};
    ctx.base = rx->RingPhysical >> 7;
    ctx.qlen = static_cast<uint16_t>(descriptors);
    // The buffer size is in units of 128 bytes and is capped at 76, or 9728 bytes. A DMA limit of
    // 4096 gives 32, and 5000 gives 39, or 4992 bytes: rounding down keeps the device inside the
    // buffer.
    ctx.dbuf = static_cast<uint16_t>(dma > 0x25FF ? 76 : dma >> 7);
    ctx.dsize = static_cast<uint8_t>(type);
    ctx.crcstrip = 1;
    ctx.rxmax = dma > 0x25FF ? KOP_HALV_MAX_FRAME : dma;
    ctx.lrxqthresh = 1;
    // A failed clear is only logged, since the write that follows replaces the context; a failed
    // write ends the set-up.
    int32_t shared = halv_clear_rxq_ctx(hw, queue);
    if (shared != HALV_SUCCESS)
        KopDebugPrint(kTxrxError, "ERROR: Failed to clear RxQ %u context: %s\n", queue, TxrxSharedText(shared));
    shared = halv_write_rxq_ctx(hw, &ctx, queue);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR: Failed to write RxQ %u context: %s\n", queue, TxrxSharedText(shared));
        return KOP_CONFIGURATION_FAILED;
    }
    // The tail is the index of the last descriptor in the chosen size, 511 for 512 descriptors. It
    // is written before the queue is enabled, so buffers are on offer from the start.
    rx->Tail = descriptors - 1;
    TxrxWrite(hw, KOP_HALV_QRX_TAIL + 4 * queue, 0);
    TxrxWrite(hw, KOP_HALV_QRX_TAIL + 4 * queue, rx->Tail);
    TxrxWrite(hw, KOP_HALV_QRX_ARM + 4 * queue, 1);
    const uint32_t status = _KopHalvEnableRxQueue(handle, queue);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR - Cannot enable RX Queue: %s\n", KopGetStatusText(status));
        return status;
    }
    rx->NextDescriptor = 0;
    return KOP_SUCCESS;
}

// Each transmit queue must have its ring. The first failure ends the loop and leaves the earlier
// queues set up.
uint32_t _KopHalvSetupTransmitStructures(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->TxControl == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t queue = 0; queue < state->TxQueueCount; ++queue) {
        const uint32_t status = _KopHalvSetupTransmitStructuresPerQueue(handle, queue);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Expects a ring in each receive queue and fails on the first one without it.
// _KopHalvSetupTxRxResources is the variant that tolerates unallocated queues.
uint32_t _KopHalvSetupReceiveStructures(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || state->RxControl == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t queue = 0; queue < state->RxQueueCount; ++queue) {
        const uint32_t status = _KopHalvSetupReceiveStructuresPerQueue(handle, queue);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Sets up transmit first and then receive, so an error on the transmit side leaves the receive
// queues disabled or as they were. Both sides need control records and at least one queue.
uint32_t _KopHalvSetupTxRxResources(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kTxrxInfo, "Entering %s\n", __func__);
    if (state->TxControl == nullptr || state->TxQueueCount == 0) {
        KopDebugPrint(kTxrxError, "ERROR: Could not setup Tx Resources (queue context).\n");
        return KOP_INVALID_PARAMETER;
    }
    for (uint32_t queue = 0; queue < state->TxQueueCount; ++queue) {
        const uint32_t status = _KopHalvSetupTransmitStructuresPerQueue(handle, queue);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: Could not setup Tx Resources (queue context).\n");
            return status;
        }
    }
    if (state->RxControl == nullptr || state->RxQueueCount == 0) {
        KopDebugPrint(kTxrxError, "ERROR: Could not setup Rx Resources (queue context).\n");
        return KOP_INVALID_PARAMETER;
    }
    // The start allocates Rx queue 0 only; the others are set up when they are selected.
    for (uint32_t queue = 0; queue < state->RxQueueCount; ++queue) {
        // Queue 0 is not skipped even without a ring, so an absent allocation of it shows up as an
        // error from its set-up.
        if (queue != 0 && state->RxControl[queue].Ring == nullptr) continue;
        const uint32_t status = _KopHalvSetupReceiveStructuresPerQueue(handle, queue);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: Could not setup Rx Resources (queue context).\n");
            return status;
        }
    }
    return KOP_SUCCESS;
}

// ---- the VSI ----

uint32_t _KopHalvSetupDefaultVsi(KOP_ADAPTER_HANDLE handle) {
    // Reads the VSI's parameters from the firmware, changes a few bytes, writes them back, then
    // gives the VSI its transmit scheduling and makes it the port's default. A failure after the
    // first steps returns without undoing them.
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const uint16_t vsi = hw->fw_vsi_num;
    if (hw->port_info == nullptr || vsi >= HALV_MAX_VSI) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // The hardware record's table owns the context (its LAN queue contexts hang off it).
    halv_vsi_ctx* ctx = hw->vsi_ctx[vsi];
    if (ctx == nullptr) {
        ctx = static_cast<halv_vsi_ctx*>(halv_malloc(hw, sizeof(halv_vsi_ctx)));
        if (ctx == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    } else {
        // A context left by an earlier set-up is used again. Only its parameter bytes are cleared;
        // the queue contexts attached to it stay.
        std::memset(ctx->info, 0, sizeof(ctx->info));
    }
    ctx->vsi_num = vsi;
    if (halv_aq_get_vsi_params(hw, ctx, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR: Could not retrieve Vsi parameters context.\n");
        // Frees only a context made in this call. One that the table already holds belongs to the
        // table and stays valid.
        if (hw->vsi_ctx[vsi] != ctx) halv_free(hw, ctx);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // From here the table owns the context, so the error returns below do not free it.
    hw->vsi_ctx[vsi] = ctx;
    state->Vsi = ctx;
    // Byte 0 keeps the bits read from the firmware and gains two, while the other four bytes are
    // replaced outright. None of it reaches the device until halv_aq_update_vsi.
    ctx->info[0] |= 0x05;
    ctx->info[2] = static_cast<uint8_t>(hw->port_info->sw_id);
    ctx->info[3] = 0xE0;
    ctx->info[4] = 0x10;
    ctx->info[12] = 0x1B;
    if (halv_aq_update_vsi(hw, ctx, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR: Could not setup Vsi Parameters Context.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // One LAN queue in traffic class 0. The class bitmap 0x1 in the next call must name the same
    // class as the nonzero entry.
    const uint16_t max_lanqs[HALV_MAX_TRAFFIC_CLASS] = {1, 0, 0, 0, 0, 0, 0, 0};
    if (halv_cfg_vsi_lan(hw->port_info, vsi, 0x1, max_lanqs) != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR: Could not set config for Vsi lan.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // A multi-port device makes the VSI the default for transmit only; otherwise it becomes the
    // default for both directions. _KopHalvCleanupDefaultVsi makes the same choice, so change the
    // two together.
    if (hw->is_multi_port != 0) {
        if (halv_cfg_dflt_vsi(hw->port_info, vsi, true, kTxrxTxDirection) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: halv_cfg_dflt_vsi FAILED.\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    } else {
        if (halv_cfg_dflt_vsi(hw->port_info, vsi, true, kTxrxTxDirection) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: halv_cfg_dflt_vsi FAILED for TX .\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        if (halv_cfg_dflt_vsi(hw->port_info, vsi, true, kTxrxRxDirection) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: halv_cfg_dflt_vsi FAILED for RX.\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    if (hw->is_default_device == 0 &&
        halv_aq_set_port_params(hw->port_info, vsi, true, true, false, nullptr, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR: halv_aq_set_port_params failed.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Takes back the default rules that the set-up made, with `false` in place of `true`, and then the
// scheduler configuration. A failure ends it early, so the steps after it are not done. The
// context stays in the hardware record's table, where the next set-up finds it.
uint32_t _KopHalvCleanupDefaultVsi(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (hw->port_info == nullptr) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    const uint16_t vsi = hw->fw_vsi_num;
    if (hw->is_multi_port != 0) {
        if (halv_cfg_dflt_vsi(hw->port_info, vsi, false, kTxrxTxDirection) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: halv_cfg_dflt_vsi failed while deinitializing Vsi.\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    } else {
        if (halv_cfg_dflt_vsi(hw->port_info, vsi, false, kTxrxTxDirection) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: halv_cfg_dflt_vsi for TX failed while deinitializing Vsi.\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        if (halv_cfg_dflt_vsi(hw->port_info, vsi, false, kTxrxRxDirection) != HALV_SUCCESS) {
            KopDebugPrint(kTxrxError, "ERROR: halv_cfg_dflt_vsi RX failed while deinitializing Vsi.\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    if (halv_rm_vsi_lan_cfg(hw->port_info, vsi) != HALV_SUCCESS) {
        KopDebugPrint(kTxrxError, "ERROR: halv_rm_vsi_lan_cfg failed while deinitializing Vsi.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// ---- PXE mode, link settings ----

uint32_t _KopHalvSetPxeMode(KOP_ADAPTER_HANDLE handle, bool enable) {
    // PXE mode can only be left, not entered. An enable request is turned down before the handle
    // is looked at, so it gets the same answer with a null handle.
    if (enable) {
        KopDebugPrint(kTxrxInfo, "%s: Cannot enable PXE mode - Feature not supported", __func__);
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    if (handle == nullptr) {
        KopDebugPrint(kTxrxInfo, "%s: Cannot disable PXE mode - Handle is invalid", __func__);
        return KOP_INVALID_PARAMETER;
    }
    // Leaving the mode takes a 1 written to the register, not a 0.
    const uint32_t status = _KopHalvWriteMacRegister32(handle, KOP_HALV_PXE_MODE, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTxrxInfo, "%s: Cannot disable PXE mode - Write error %s", __func__, KopGetStatusText(status));
    }
    return status;
}

// Fills the caller's structure with defaults and does not touch the link. Everything is zeroed
// first, so fields not named here read as 0.
uint32_t _KopHalvSetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopHalvFamilyState* state = TxrxState(handle);
    if (state == nullptr || settings == nullptr) return KOP_INVALID_PARAMETER;
    std::memset(settings, 0, sizeof(*settings));
    settings->Size = sizeof(KOP_LINK_SETTINGS);
    settings->AutoNegEnabled = 1;
    settings->AutoNegAdvertisedFlowControl = 0;
    // A default device gets fixed values, different for the advertised and the forced speed. Any
    // other device uses its link capabilities for both, and the variable starts at 0 so that a
    // query that fills in nothing yields 0.
    if (state->Hw.is_default_device != 0) {
        settings->AutoNegAdvertisedSpeedDuplex = 0x20;
        settings->ForcedSpeedDuplex = 0x80;
    } else {
        uint32_t capabilities = 0;
        KopGetLinkCapabilities(handle, &capabilities);
        settings->AutoNegAdvertisedSpeedDuplex = capabilities;
        settings->ForcedSpeedDuplex = capabilities;
    }
    settings->LoopbackMode = 0;
    settings->FamilyFlag = 1;
    KopDebugPrint(kTxrxLinkLog, "_KopHalvSetDefaultLinkSettings - link settings:\n");
    KopDebugPrint(kTxrxLinkLog, " AutoNegEnabled               = %d\n", settings->AutoNegEnabled);
    KopDebugPrint(kTxrxLinkLog, " AutoNegAdvertisedFlowControl = 0x%X\n", settings->AutoNegAdvertisedFlowControl);
    KopDebugPrint(kTxrxLinkLog, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", settings->AutoNegAdvertisedSpeedDuplex);
    KopDebugPrint(kTxrxLinkLog, " ForcedSpeedDuplex            = 0x%X\n", settings->ForcedSpeedDuplex);
    KopDebugPrint(kTxrxLinkLog, " LoopbackMode                 = 0x%X\n", settings->LoopbackMode);
    return KOP_SUCCESS;
}
