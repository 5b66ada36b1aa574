// Adapter module 5: the LAN transmit and receive queues' resources (rings, buffers, head
// write-back areas), their set-up in the host memory cache, enabling and disabling, the current
// queues, the receive descriptor type and the moving of receive resources between queues.
#include <cstring>
#include <utility>

#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_lan_hmc.h"
#include "brak_osdep.h"
#include "brak_txrx.h"
#include "kop.h"
#include "kopdebug.h"
#include "kopgeneric.h"
#include "kopmemory.h"

namespace {

// Passed together with the line number to every allocation and free in this code, so a block can
// be traced to the place that took or released it.
constexpr const char* kBrakQueueFile = "adapters/module5/brak_txrx_queue";
constexpr uint32_t kBrakQueueErrorLog = 0x18;
constexpr uint32_t kBrakQueueTxSetupLog = 0x8;
constexpr uint32_t kBrakQueueTypeLog = 0x800;
constexpr uint32_t kBrakQueueResourceLog = 0x200000;
// Each poll sleeps 5 ms before it reads the register, so 21 polls give a queue about 105 ms to
// come up before enabling is reported as failed.
constexpr uint32_t kBrakQueueEnablePolls = 21;
constexpr uint32_t kBrakQueueEnablePollMs = 5;
constexpr uint32_t kBrakQueueHeadBytes = 4;
// Alignment, in bytes, asked for the 4-byte block that receives the written-back head index.
constexpr uint32_t kBrakQueueHeadAlignment = 16;
// Ring lengths are brought up to a multiple of this, so a request for 100 descriptors becomes 128.
constexpr uint32_t kBrakQueueDescriptorRounding = 32;
// Value of the transmit resource calculation method that selects head write-back. It is compared
// with ResourceCalculationMethod[0] whenever a transmit queue is set up.
constexpr uint32_t kBrakQueueHeadWriteback = 4;
// Bit 31 of the pre-disable register, written when a transmit queue is about to be enabled.
constexpr uint32_t kBrakQueuePreQdisSet = 0x80000000;
// Applied before a left shift by 11, so bit 19 here lands on bit 30 of the pre-disable register.
// It is written when a transmit queue is about to be disabled.
constexpr uint32_t kBrakQueuePreQdisClear = 0x80000;
constexpr uint32_t kBrakQueueVsiQsetHandle = 96;  // byte of the VSI properties

// Gives null for a handle without usable state. Callers test for that before touching any register
// or record.
KopBrakFamilyState* BrakQueueState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

uint32_t BrakQueueRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) { return _KopReadMacRegister32Value(handle, reg); }

void BrakQueueWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(handle, reg, value);
}

// The enable registers are 4 bytes apart, one per queue, with separate banks for transmit and
// receive. Queue 3 is therefore 12 bytes past the base of its bank.
uint32_t BrakQueueEnableRegister(uint32_t queue, bool transmit) {
    return (transmit ? BRAK_QTX_ENA : BRAK_QRX_ENA) + 4 * queue;
}

// Integer division drops the remainder after step - 1 has been added: 100 with step 32 gives 131 /
// 32 = 4, then 4 * 32 = 128. The sum must fit in 32 bits, which the receive path ensures by
// capping the count first.
uint32_t BrakQueueRoundUp(uint32_t count, uint32_t step) { return (count + step - 1) / step * step; }

// Takes the caller's line rather than using its own, so that the allocation is recorded against
// the place that asked for it. The bus address for the device comes back through physical, the CPU
// address as the result.
void* BrakQueueDma(KOP_ADAPTER_HANDLE handle, uint32_t bytes, uint32_t alignment, uint64_t* physical, uint32_t line) {
    return KopAllocateDeviceDmaMemory(handle, bytes, alignment, physical, kBrakQueueFile, line);
}

// Ignores null, which lets the release helpers walk a buffer array with empty entries.
void BrakQueueFreeDma(KOP_ADAPTER_HANDLE handle, void* address, uint32_t line) {
    if (address != nullptr) KopFreeDeviceDmaMemory(handle, address, kBrakQueueFile, line);
}

// Frees a receive queue's ring, buffers, arrays and shadow ring (the record's other fields stay).
void BrakQueueReleaseRx(KOP_ADAPTER_HANDLE handle, KopBrakQueueControl* rx) {
    if (rx->Ring != nullptr) {
        KopDebugPrint(kBrakQueueResourceLog, "Freeing RX descriptors.\n");
        BrakQueueFreeDma(handle, rx->Ring, __LINE__);
        rx->Ring = nullptr;
        rx->RingPhysical = 0;
    }
    if (rx->RxBuffers != nullptr) {
        KopDebugPrint(kBrakQueueResourceLog, "Freeing RX buffers.\n");
        // The buffers must go before the array that holds their addresses, and RxBufferCount is
        // cleared only at the end because this loop depends on it.
        for (uint32_t i = 0; i < rx->RxBufferCount; ++i) BrakQueueFreeDma(handle, rx->RxBuffers[i], __LINE__);
        KopFreeMemory(rx->RxBuffers, kBrakQueueFile, __LINE__);
        rx->RxBuffers = nullptr;
    }
    KopFreeMemory(rx->RxBufferPhysical, kBrakQueueFile, __LINE__);
    rx->RxBufferPhysical = nullptr;
    KopFreeMemory(rx->Shadow, kBrakQueueFile, __LINE__);
    rx->Shadow = nullptr;
    rx->RxBufferCount = 0;
}

// Also serves as the clean-up after a partly failed allocation, so each pointer is set to null
// once its block is gone. A null Ring is what the rest of the code takes as "this queue has no
// resources". DescriptorCount is left as it was.
void BrakQueueReleaseTx(KOP_ADAPTER_HANDLE handle, KopBrakQueueControl* tx) {
    if (tx->Ring != nullptr) {
        KopDebugPrint(kBrakQueueResourceLog, "Freeing TX descriptors.\n");
        BrakQueueFreeDma(handle, tx->Ring, __LINE__);
        tx->Ring = nullptr;
        tx->RingPhysical = 0;
    }
    KopFreeMemory(tx->Shadow, kBrakQueueFile, __LINE__);
    tx->Shadow = nullptr;
    if (tx->TxHead != nullptr) {
        KopDebugPrint(kBrakQueueResourceLog, "Freeing TX Head write-back memory.\n");
        BrakQueueFreeDma(handle, tx->TxHead, __LINE__);
        tx->TxHead = nullptr;
        tx->TxHeadPhysical = 0;
    }
    KopFreeMemory(tx->TxBufferIndex, kBrakQueueFile, __LINE__);
    tx->TxBufferIndex = nullptr;
}

// Gives one receive slot back to the hardware. Type 0 uses one descriptor unit per slot and type 1
// uses two, so slot 3 of type 1 starts at unit 6 and takes buffer 6; the odd-numbered buffers stay
// unused. The index counts slots, not units, and must be below DescriptorCount >> type.
void BrakQueueArm(KopBrakQueueControl* rx, uint32_t index) {
    const uint32_t type = rx->RxDescriptorType;
    const uint32_t slot_bytes = BRAK_DESCRIPTOR_BYTES * (type + 1);
    // Built locally and copied in one go. Only the first 8 bytes carry the buffer's bus address;
    // the zeros after it overwrite anything the hardware wrote back for an earlier frame.
    uint8_t descriptor[32] = {};
    const uint64_t address = rx->RxBufferPhysical[index * (type + 1)];
    std::memcpy(descriptor, &address, sizeof(address));
    KopUtoKMemcpy(rx->Ring + uint64_t{index} * slot_bytes, descriptor, slot_bytes);
    // The shadow copy of the slot is cleared as well, so no completion from the slot's previous
    // use remains in it.
    std::memset(rx->Shadow + uint64_t{index} * slot_bytes, 0, slot_bytes);
}

}  // namespace

// ---- enable and disable ----

uint32_t _KopBrakEnableQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool tx = transmit != 0;
    const uint32_t reg = BrakQueueEnableRegister(queue, tx);
    uint32_t value = BrakQueueRead(handle, reg);
    // The status bit shows the real state of the queue, the request bit only what was asked for. A
    // queue that already runs needs nothing, except when DelayedDoorbell is set: then the whole
    // sequence is carried out again.
    if ((value & BRAK_QENA_STAT) != 0 && state->DelayedDoorbell == 0) return KOP_SUCCESS;
    // The pre-disable registers are indexed by the device-wide queue number, while the enable
    // registers use the function's own number, so both are needed.
    const uint32_t absolute = _KopBrakGetAbsoluteQueueIndex(handle, queue);
    if (tx) {
        // Each of these registers covers 128 queues. Absolute queue 300 uses register 300 / 128 =
        // 2, at byte offset 8, and is named inside it by 300 & 0x7F = 44.
        const uint32_t pre = BRAK_GLLAN_TXPRE_QDIS + 4 * (absolute / 128);
        // The mask drops the old queue index in the low 11 bits and the old bit 31 before the new
        // index and bit 31 are put in. This has to precede the enable request below.
        BrakQueueWrite(handle, pre,
                       (BrakQueueRead(handle, pre) & 0x7FFFF800u) | (absolute & 0x7F) | kBrakQueuePreQdisSet);
    }
    // Only the request bit is added to the value read earlier; the other bits of the register go
    // back unchanged.
    BrakQueueWrite(handle, reg, value | BRAK_QENA_REQ);
    for (uint32_t poll = 0; poll < kBrakQueueEnablePolls; ++poll) {
        KopDelayMilliseconds(kBrakQueueEnablePollMs);
        value = BrakQueueRead(handle, reg);
        if ((value & BRAK_QENA_STAT) != 0) return KOP_SUCCESS;
    }
    KopDebugPrint(kBrakQueueErrorLog,
                  "Error in the _KopBrakEnableQueue: Could not enable the %s queue no %d, (global queue index %d), "
                  "although tried for 100 milliseconds\n",
                  tx ? "Tx" : "Rx", queue, absolute);
    return KOP_FAILED_ENABLE_QUEUE;
}

// Asks the hardware to stop a queue and then waits a fixed time: 75 ms in all for transmit, 55 ms
// for receive. Success means the request was made, not that the queue has stopped, so code about
// to free memory must check _KopBrakIsQueueEnabled itself, as the per-queue free functions do.
uint32_t _KopBrakDisableQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    if (BrakQueueState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool tx = transmit != 0;
    const uint32_t reg = BrakQueueEnableRegister(queue, tx);
    uint32_t value = BrakQueueRead(handle, reg);
    if ((value & BRAK_QENA_STAT) == 0) return KOP_SUCCESS;
    if (tx) {
        const uint32_t absolute = _KopBrakGetAbsoluteQueueIndex(handle, queue);
        const uint32_t pre = BRAK_GLLAN_TXPRE_QDIS + 4 * (absolute / 128);
        // Shifting right and left by 11 clears the old queue index, and the constant ends up at
        // bit 30. The hardware is told of the coming stop first and gets 20 ms before the enable
        // request is withdrawn.
        BrakQueueWrite(handle, pre,
                       (((BrakQueueRead(handle, pre) >> 11) | kBrakQueuePreQdisClear) << 11) | (absolute & 0x7F));
        KopDelayMilliseconds(20);
    }
    BrakQueueWrite(handle, reg, value & ~BRAK_QENA_REQ);
    KopDelayMilliseconds(5);
    BrakQueueRead(handle, reg);  // the outcome is not checked
    KopDelayMilliseconds(50);
    return KOP_SUCCESS;
}

uint32_t _KopBrakDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    return _KopBrakDisableQueue(handle, queue, 0);
}

// Reads the status bit, so a queue that was asked to stop but has not yet done so still counts as
// enabled. An invalid handle gives false, just like a stopped queue.
bool _KopBrakIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    if (BrakQueueState(handle) == nullptr) return false;
    return (BrakQueueRead(handle, BrakQueueEnableRegister(queue, transmit != 0)) & BRAK_QENA_STAT) != 0;
}

// ---- resources ----

uint32_t _KopBrakAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The transmit buffers belong to the adapter and are shared by its queues, so they are
    // allocated once and kept if already there. Rings, in contrast, belong to one queue each.
    if (handle->TransmitBuffers == nullptr) {
        uint32_t buffers = count;
        // Zero and all ones both mean "choose for me". The default is then raised to the number of
        // transmit queues if that is larger, giving at least one buffer per queue.
        if (buffers == 0 || buffers == 0xFFFFFFFF) {
            buffers = state->TxQueueCount > BRAK_DEFAULT_DESCRIPTORS ? state->TxQueueCount : BRAK_DEFAULT_DESCRIPTORS;
        }
        const uint32_t status = _KopAllocateTransmitBuffers(handle, buffers, BRAK_RX_BUFFER_SIZE, BRAK_RING_ALIGNMENT);
        // Buffers that were already allocated are as good as new ones here, so that status is let
        // through.
        if (status != KOP_SUCCESS && status != KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED) return status;
    }
    if (state->TxControl == nullptr) return KOP_SUCCESS;
    // Only queue 0 gets its ring here. Another queue receives one when it is made current or when
    // the per-queue function is called for it.
    return _KopBrakAllocateTransmitResourcesPerQueue(handle, count, 0);
}

uint32_t _KopBrakAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* tx = &state->TxControl[queue];
    // An existing ring is kept as it is, even if the requested count differs. To change the
    // length, free the queue's resources first.
    if (tx->Ring != nullptr) return KOP_SUCCESS;
    if (count == 0 || count == 0xFFFFFFFF) count = BRAK_DEFAULT_DESCRIPTORS;
    KopDebugPrint(kBrakQueueResourceLog, "_KopBrakAllocateTransmitResourcesPerQueue: AllocationAmount is %d\n", count);
    // The queue context holds the ring length in 13 bits: a longer ring cannot be described.
    const uint64_t rounded = (uint64_t{count} + kBrakQueueDescriptorRounding - 1) / kBrakQueueDescriptorRounding *
                             kBrakQueueDescriptorRounding;
    // The rounding above is done in 64 bits so that a huge count cannot wrap to a small one. 8160
    // (0x1FE0) is the longest ring accepted; 8161 rounds up to 8192 and becomes 0 here, which
    // fails the call. The receive side shortens such a request instead.
    const uint32_t descriptors = rounded > 0x1FE0 ? 0 : static_cast<uint32_t>(rounded);
    if (descriptors == 0) {
        KopDebugPrint(kBrakQueueResourceLog, "TX descriptor count is zero - skipping allocation.\n");
        _KopBrakFreeTransmitResourcesPerQueue(handle, queue);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    const uint32_t bytes = descriptors * BRAK_DESCRIPTOR_BYTES;
    tx->Ring = static_cast<uint8_t*>(BrakQueueDma(handle, bytes, BRAK_RING_ALIGNMENT, &tx->RingPhysical, __LINE__));
    tx->Shadow = static_cast<uint8_t*>(KopAllocateMemory(bytes, kBrakQueueFile, __LINE__));
    tx->TxBufferIndex =
        static_cast<uint32_t*>(KopAllocateMemory(descriptors * sizeof(uint32_t), kBrakQueueFile, __LINE__));
    // The three blocks are taken as a unit: if one is missing, those obtained are released and the
    // ring pointer is null again, so a later call can start over.
    if (tx->Ring == nullptr || tx->Shadow == nullptr || tx->TxBufferIndex == nullptr) {
        BrakQueueReleaseTx(handle, tx);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    tx->DescriptorCount = descriptors;
    KopDebugPrint(kBrakQueueResourceLog, "TX descriptor ring at physical addr: 0x%08X'%08X\n",
                  static_cast<uint32_t>(tx->RingPhysical >> 32), static_cast<uint32_t>(tx->RingPhysical));
    // Marks every descriptor as having no transmit buffer attached.
    for (uint32_t i = 0; i < descriptors; ++i) tx->TxBufferIndex[i] = KOP_TRANSMIT_BUFFER_NONE;
    // Allocated whatever method is selected at the moment. Switching to head write-back later
    // therefore needs only a new set-up of the queue, not a new allocation.
    if (tx->TxHead == nullptr) {
        uint64_t physical = 0;
        tx->TxHead = static_cast<uint32_t*>(
            BrakQueueDma(handle, kBrakQueueHeadBytes, kBrakQueueHeadAlignment, &physical, __LINE__));
        if (tx->TxHead == nullptr) {
            BrakQueueReleaseTx(handle, tx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        tx->TxHeadPhysical = physical;
        KopDebugPrint(kBrakQueueResourceLog, "TX head writeback at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(physical >> 32), static_cast<uint32_t>(physical));
    }
    return KOP_SUCCESS;
}

// Covers queue 0 only, like its transmit counterpart, but a missing control array is an error here
// and not a success.
uint32_t _KopBrakAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr) return KOP_INVALID_PARAMETER;
    return _KopBrakAllocateReceiveResourcesPerQueue(handle, count, 0);
}

// The ring with its shadow and the buffers with their address array are two separate steps, each
// skipped if its part is already present. A queue that has a ring but no buffers can thus be
// completed by calling this again.
uint32_t _KopBrakAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* rx = &state->RxControl[queue];
    if (count == 0 || count == 0xFFFFFFFF) count = BRAK_DEFAULT_DESCRIPTORS;
    // The queue context holds the descriptor count in 13 bits.
    if (count > 0x1FE0) count = 0x1FE0;
    // Counts up to 32 are taken literally and larger ones are rounded up: 20 stays 20, 33 becomes
    // 64 and 100 becomes 128. The cap is itself a multiple of 32, so rounding cannot exceed it.
    const uint32_t slots =
        count <= kBrakQueueDescriptorRounding ? count : BrakQueueRoundUp(count, kBrakQueueDescriptorRounding);
    if (rx->Ring == nullptr) {
        const uint32_t bytes = slots * BRAK_DESCRIPTOR_BYTES;
        rx->Ring = static_cast<uint8_t*>(BrakQueueDma(handle, bytes, BRAK_RING_ALIGNMENT, &rx->RingPhysical, __LINE__));
        rx->Shadow = static_cast<uint8_t*>(KopAllocateMemory(bytes, kBrakQueueFile, __LINE__));
        if (rx->Ring == nullptr || rx->Shadow == nullptr) {
            BrakQueueReleaseRx(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        // Set only once both ring and shadow exist. It counts single-size descriptor units,
        // whatever descriptor type is chosen later.
        rx->DescriptorCount = slots;
        KopDebugPrint(kBrakQueueResourceLog, "RX descriptor ring at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(rx->RingPhysical >> 32), static_cast<uint32_t>(rx->RingPhysical));
    }
    if (rx->RxBuffers != nullptr && rx->RxBufferPhysical != nullptr) return KOP_SUCCESS;
    const uint32_t entries = count > slots ? count : slots;
    rx->RxBuffers = static_cast<uint8_t**>(KopAllocateMemory(entries * sizeof(uint8_t*), kBrakQueueFile, __LINE__));
    rx->RxBufferPhysical =
        static_cast<uint64_t*>(KopAllocateMemory(entries * sizeof(uint64_t), kBrakQueueFile, __LINE__));
    if (slots == 0 || rx->RxBuffers == nullptr || rx->RxBufferPhysical == nullptr) {
        KopDebugPrint(kBrakQueueResourceLog, "RX buffers count is zero - skipping allocation.\n");
        BrakQueueReleaseRx(handle, rx);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // Must be set before the loop, because the release helper uses it to find the buffers already
    // taken when a later one fails. It follows the count of this call, not the length of a ring
    // that existed before, so the two can differ; set-up allows for that.
    rx->RxBufferCount = slots;
    for (uint32_t i = 0; i < slots; ++i) {
        rx->RxBuffers[i] = static_cast<uint8_t*>(
            BrakQueueDma(handle, BRAK_RX_BUFFER_SIZE, BRAK_RING_ALIGNMENT, &rx->RxBufferPhysical[i], __LINE__));
        if (rx->RxBuffers[i] == nullptr) {
            KopDebugPrint(kBrakQueueResourceLog, "_KopBrakAllocateReceiveResourcesPerQueue: Rx Buffer Alloc Failed\n");
            // Gives up the whole queue, including a ring that was there before this call.
            BrakQueueReleaseRx(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        KopKMemset(rx->RxBuffers[i], 0, BRAK_RX_BUFFER_SIZE);
    }
    return KOP_SUCCESS;
}

// Refuses while the hardware reports the queue as enabled, since the device could still write
// received frames into memory that has been given back. The context is cleared first, so that the
// hardware no longer holds the ring's address when the ring is freed.
uint32_t _KopBrakFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    if (_KopBrakIsQueueEnabled(handle, queue, 0)) {
        KopDebugPrint(kBrakQueueErrorLog,
                      "Error in _KopBrakFreeReceiveResourcesPerQueue: Rx queue no %d is still enabled. Disable queue "
                      "prior to freeing its resources. \n",
                      queue);
        return KOP_FAILED_DISABLE_QUEUE;
    }
    brak_clear_lan_rx_queue_context(&state->Hw, static_cast<uint16_t>(queue));
    BrakQueueReleaseRx(handle, &state->RxControl[queue]);
    return KOP_SUCCESS;
}

// Follows the same rule as the receive version: a running queue keeps its memory, as the device
// may still be reading descriptors or writing back the head. The adapter's shared transmit buffers
// are not touched.
uint32_t _KopBrakFreeTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_INVALID_PARAMETER;
    if (_KopBrakIsQueueEnabled(handle, queue, 1)) {
        KopDebugPrint(kBrakQueueErrorLog,
                      "Error in _KopBrakFreeTransmitResourcesPerQueue: Tx queue no %d is still enabled. Disable "
                      "queue prior to freeing its resources. \n",
                      queue);
        return KOP_FAILED_DISABLE_QUEUE;
    }
    brak_clear_lan_tx_queue_context(&state->Hw, static_cast<uint16_t>(queue));
    BrakQueueReleaseTx(handle, &state->TxControl[queue]);
    return KOP_SUCCESS;
}

uint32_t _KopBrakFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr) return KOP_SUCCESS;
    uint32_t status = KOP_SUCCESS;
    // Disabling reports success even if the queue keeps running, so the per-queue free makes the
    // real check. One refusal does not end the loop; the other queues are still freed and the last
    // failure is returned.
    for (uint32_t q = 0; q < state->RxQueueCount; ++q) {
        _KopBrakDisableQueue(handle, q, 0);
        const uint32_t freed = _KopBrakFreeReceiveResourcesPerQueue(handle, q);
        if (freed != KOP_SUCCESS) status = freed;
    }
    return status;
}

uint32_t _KopBrakFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->TxControl != nullptr) {
        for (uint32_t q = 0; q < state->TxQueueCount; ++q) {
            _KopBrakDisableQueue(handle, q, 1);
            _KopBrakFreeTransmitResourcesPerQueue(handle, q);
        }
    }
    // The shared buffers go last, after the queues that refer to them. The returned status is that
    // of this step alone.
    return _KopFreeTransmitBuffers(handle);
}

// ---- set-up ----

uint32_t _KopBrakSetupTransmitQueue(KOP_ADAPTER_HANDLE handle, KopBrakQueueControl* tx, uint32_t queue) {
    // Registers and context are addressed by queue, while ring and counters come from tx, so both
    // arguments must describe the same queue. The caller must also have checked the queue's range.
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (tx == nullptr || tx->Ring == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    brak_hw* hw = &state->Hw;
    KopKMemset(tx->Ring, 0, uint64_t{tx->DescriptorCount} * BRAK_DESCRIPTOR_BYTES);
    // The function number sits above the low two bits, which hold 2: function 3 gives 4 * 3 + 2 =
    // 14.
    BrakQueueWrite(handle, BRAK_QTX_CTL + 4 * queue, 4 * uint32_t{hw->pf_id} + 2);
    tx->NextToUse = 0;
    // The ring starts out empty, so all descriptors are available and any earlier link between a
    // descriptor and a transmit buffer is dropped below.
    tx->Available = tx->DescriptorCount;
    for (uint32_t i = 0; i < tx->DescriptorCount; ++i) tx->TxBufferIndex[i] = KOP_TRANSMIT_BUFFER_NONE;
    tx->NextToCheck = 0;
    tx->TxReserved[1] = 0;
    // Tail and head must both be zero to agree with NextToUse and NextToCheck before the queue is
    // enabled.
    BrakQueueWrite(handle, BRAK_QTX_TAIL + 4 * queue, 0);
    BrakQueueWrite(handle, BRAK_QTX_HEAD + 4 * queue, 0);
    // Read at each set-up, so a changed method affects a queue only when it is set up again.
    const bool head_writeback = handle->ResourceCalculationMethod[0] == kBrakQueueHeadWriteback;
    if (head_writeback) KopDebugPrint(kBrakQueueTxSetupLog, "Turning on head write-back feature.\n");

    brak_hmc_obj_txq context{};
    context.new_context = 1;
    // The context takes the ring address in units of 128 bytes: 0x10000 is stored as 0x200. The
    // ring must be aligned to 128 bytes, or the low bits would be lost.
    context.base = tx->RingPhysical / 128;
    // Bit 16 of OffloadMode decides whether the queue may use hardware timestamps.
    context.timesync_ena = (handle->OffloadMode & 0x10000) != 0 ? 1 : 0;
    context.head_wb_ena = head_writeback ? 1 : 0;
    context.qlen = static_cast<uint16_t>(tx->DescriptorCount);
    // Unlike the ring base, this is a full byte address.
    context.head_wb_addr = head_writeback ? tx->TxHeadPhysical : 0;
    uint16_t qset = 0;
    // The queue set handle from the main VSI ties the queue to the transmit scheduler. It is
    // copied as two bytes because it lies at a raw offset in the properties.
    std::memcpy(&qset, state->MainVsi.info + kBrakQueueVsiQsetHandle, sizeof(qset));
    context.rdylist = qset;
    context.field22 = 1;
    context.field23 = 1;
    uint32_t status = KOP_SUCCESS;
    // The old context is wiped before the new one is written; if the wipe fails, the write is not
    // attempted.
    if (brak_clear_lan_tx_queue_context(hw, static_cast<uint16_t>(queue)) != BRAK_SUCCESS ||
        brak_set_lan_tx_queue_context(hw, static_cast<uint16_t>(queue), &context) != BRAK_SUCCESS) {
        status = KOP_CONFIGURATION_FAILED;
    }
    // The status returned below covers the context only. A caller that needs to know whether the
    // queue runs has to ask _KopBrakIsQueueEnabled.
    _KopBrakEnableQueue(handle, queue, 1);
    return status;
}

uint32_t _KopBrakSetupReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* rx = &state->RxControl[queue];
    // A queue without resources is not an error: there is nothing to set up and success is
    // returned.
    if (rx->Ring == nullptr || rx->RxBufferPhysical == nullptr) return KOP_SUCCESS;
    brak_hw* hw = &state->Hw;
    const uint32_t type = rx->RxDescriptorType;
    // DescriptorCount is in single-size units, so type 1 halves the number of slots: 128 units
    // give 64 double-size slots in the same memory.
    const uint32_t descriptors = rx->DescriptorCount >> type;
    rx->NextToUse = 0;
    for (uint32_t i = 0; i < descriptors; ++i) {
        if (i * (type + 1) >= rx->RxBufferCount) break;  // a buffer array shorter than the ring
        BrakQueueArm(rx, i);
    }
    brak_hmc_obj_rxq context{};
    // As for transmit, the address is given in units of 128 bytes, and so is the buffer size
    // below.
    context.base = rx->RingPhysical / 128;
    // Counted in slots of the chosen type, not in single-size units.
    context.qlen = static_cast<uint16_t>(descriptors);
    context.dbuff = BRAK_RX_BUFFER_SIZE / 128;
    context.dsize = static_cast<uint8_t>(type);
    // The hardware removes the frame check sequence, so it is not part of the received data.
    context.crcstrip = 1;
    // A frame may spread over up to five buffers; the mask keeps the limit within the 14 bits of
    // the field.
    context.rxmax = (5 * BRAK_RX_BUFFER_SIZE) & 0x3FFF;
    brak_clear_lan_rx_queue_context(hw, static_cast<uint16_t>(queue));
    brak_set_lan_rx_queue_context(hw, static_cast<uint16_t>(queue), &context);
    // The tail stays one slot behind a full ring, because equal head and tail mean that the
    // hardware owns no descriptors. With 128 slots it is 127.
    rx->RxTail = descriptors - 1;
    BrakQueueWrite(handle, BRAK_QRX_TAIL + 4 * queue, 0);
    // Moving the tail hands the slots to the hardware, so it must come after they have been armed
    // and the context has been written.
    BrakQueueWrite(handle, BRAK_QRX_TAIL + 4 * queue, descriptors - 1);
    _KopBrakEnableQueue(handle, queue, 0);
    rx->NextToCheck = 0;
    return KOP_SUCCESS;
}

// Queues without a ring are passed over. The first failure ends the loop, which leaves the later
// queues as they were.
uint32_t _KopBrakSetupAllTransmitQueues(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->TxControl == nullptr) return KOP_SUCCESS;
    for (uint32_t q = 0; q < state->TxQueueCount; ++q) {
        if (state->TxControl[q].Ring == nullptr) continue;
        const uint32_t status = _KopBrakSetupTransmitQueue(handle, &state->TxControl[q], q);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Only queue 0 is prepared; other receive queues are set up when they are made current, receive
// moved resources or change descriptor type.
uint32_t _KopBrakSetupFirstReceiveQueue(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr || state->RxQueueCount == 0) return KOP_SUCCESS;
    return _KopBrakSetupReceiveQueue(handle, 0);
}

// Transmit comes first, and if it fails the receive side is not touched.
uint32_t _KopBrakSetupAllQueues(KOP_ADAPTER_HANDLE handle) {
    const uint32_t status = _KopBrakSetupAllTransmitQueues(handle);
    if (status != KOP_SUCCESS) return status;
    return _KopBrakSetupFirstReceiveQueue(handle);
}

// ---- control records, counts and the current queues ----

uint32_t _KopBrakGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return _KopBrakGetTxControlStructureForQueue(handle, state->CurrentTxQueue, record);
}

uint32_t _KopBrakGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return _KopBrakGetRxControlStructureForQueue(handle, state->CurrentRxQueue, record);
}

// Copies the whole control record, so record must have room for a KopBrakQueueControl; the void
// pointer gives no way to check this. The copy is a snapshot: its pointers still refer to the
// queue's own blocks, must not be freed by the caller and go stale once the queue is released.
uint32_t _KopBrakGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (record == nullptr || state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_INVALID_PARAMETER;
    std::memcpy(record, &state->TxControl[queue], sizeof(KopBrakQueueControl));
    return KOP_SUCCESS;
}

// The same snapshot rules apply as for the transmit record, and a later move of resources to
// another queue also makes the copy outdated.
uint32_t _KopBrakGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (record == nullptr || state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    std::memcpy(record, &state->RxControl[queue], sizeof(KopBrakQueueControl));
    return KOP_SUCCESS;
}

// Reports the ring length after rounding, so a queue allocated with 100 reports 128. The output is
// zeroed before the ring is looked at, so it holds 0 when the resource is unavailable.
uint32_t _KopBrakGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = 0;
    if (state->TxControl == nullptr || state->CurrentTxQueue >= state->TxQueueCount ||
        state->TxControl[state->CurrentTxQueue].Ring == nullptr) {
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *count = state->TxControl[state->CurrentTxQueue].DescriptorCount;
    return KOP_SUCCESS;
}

// Counts single-size units even for type 1: a ring reported as 128 then has only 64 slots.
uint32_t _KopBrakGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = 0;
    if (state->RxControl == nullptr || state->CurrentRxQueue >= state->RxQueueCount ||
        state->RxControl[state->CurrentRxQueue].Ring == nullptr) {
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *count = state->RxControl[state->CurrentRxQueue].DescriptorCount;
    return KOP_SUCCESS;
}

// An invalid handle also yields 0, which cannot be told apart from queue 0.
uint32_t _KopBrakGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    return state == nullptr ? 0 : state->CurrentTxQueue;
}

uint32_t _KopBrakGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    return state == nullptr ? 0 : state->CurrentRxQueue;
}

// Zero for an invalid handle makes a loop over the queues simply do nothing.
uint32_t _KopBrakGetTxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    return state == nullptr ? 0 : state->TxQueueCount;
}

uint32_t _KopBrakGetRxQueueCount(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    return state == nullptr ? 0 : state->RxQueueCount;
}

uint32_t _KopBrakSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->TxControl == nullptr || queue >= state->TxQueueCount) return KOP_INVALID_PARAMETER;
    // Recorded before anything is allocated, so the selection stays even if the allocation fails.
    // The queue that was current before is not disabled.
    state->CurrentTxQueue = queue;
    uint32_t status = KOP_SUCCESS;
    // A queue without a ring gets one of default length on first use. One that already has a ring
    // keeps its indices and pending work and is at most enabled again.
    if (state->TxControl[queue].Ring == nullptr) {
        status = _KopBrakAllocateTransmitResourcesPerQueue(handle, 0, queue);
        if (status == KOP_SUCCESS) _KopBrakSetupTransmitQueue(handle, &state->TxControl[queue], queue);
    }
    if (!_KopBrakIsQueueEnabled(handle, queue, 1)) return _KopBrakEnableQueue(handle, queue, 1);
    return status;
}

uint32_t _KopBrakSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr || queue >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    // The order is the same as for transmit: the choice is stored first and a missing ring is then
    // allocated and armed.
    state->CurrentRxQueue = queue;
    uint32_t status = KOP_SUCCESS;
    if (state->RxControl[queue].Ring == nullptr) {
        status = _KopBrakAllocateReceiveResourcesPerQueue(handle, 0, queue);
        if (status == KOP_SUCCESS) _KopBrakSetupReceiveQueue(handle, queue);
    }
    if (!_KopBrakIsQueueEnabled(handle, queue, 0)) return _KopBrakEnableQueue(handle, queue, 0);
    return status;
}

// ---- receive descriptor type and moving receive resources ----

uint32_t _KopBrakSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The type is used as a shift count and as a multiplier for slot sizes, and the descriptor
    // buffer in BrakQueueArm has room for two units at most, so only 0 and 1 are accepted.
    if (type > 1 || state->RxControl == nullptr || state->RxQueueCount == 0) return KOP_INVALID_PARAMETER;
    for (uint32_t q = 0; q < state->RxQueueCount; ++q) {
        KopBrakQueueControl* rx = &state->RxControl[q];
        // Unchanged queues are skipped, so a ring in use is not armed again for nothing.
        if (rx->RxDescriptorType == type) continue;
        KopDebugPrint(kBrakQueueTypeLog, "Setting descriptor type %d in queue %d\n", type, q);
        rx->RxDescriptorType = type;
        // Slot size and slot count both depend on the type, so an existing ring has to be laid out
        // anew. A queue without a ring just remembers the type for its later set-up.
        if (rx->Ring != nullptr) _KopBrakSetupReceiveQueue(handle, q);
    }
    return KOP_SUCCESS;
}

// Answers for the current receive queue. The fallback of 0 is also a valid type, so it does not
// show that something was missing.
uint32_t _KopBrakGetRxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr || state->RxControl == nullptr || state->CurrentRxQueue >= state->RxQueueCount) return 0;
    const uint32_t type = state->RxControl[state->CurrentRxQueue].RxDescriptorType;
    KopDebugPrint(kBrakQueueTypeLog, "Getting RX descriptor type %d for queue %d\n", type, state->CurrentRxQueue);
    return type;
}

// Hands the receive buffers of one queue to another, then sets up the target and makes it current.
// What happens depends on whether the target already has a ring. Source and target must differ,
// since a queue cannot give its record to itself and then be emptied.
uint32_t _KopBrakMoveAndSetupRxResourcesToQueue(KOP_ADAPTER_HANDLE handle, uint32_t target, uint32_t source) {
    KopBrakFamilyState* state = BrakQueueState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->RxControl == nullptr || target >= state->RxQueueCount) return KOP_RESOURCE_ALLOCATION_FAILED;
    if (source >= state->RxQueueCount) return KOP_INVALID_PARAMETER;
    if (target == source) return KOP_INVALID_PARAMETER;
    KopBrakQueueControl* q = &state->RxControl[target];
    KopBrakQueueControl* s = &state->RxControl[source];
    if (q->Ring == nullptr) {
        // The target takes the source's whole record (ring, buffers, arrays) and the source is left
        // with nothing, so every block has exactly one owner.
        *q = *s;
        *s = KopBrakQueueControl{};
        if (q->RxBuffers == nullptr || q->RxBufferCount == 0) {
            KopDebugPrint(kBrakQueueResourceLog, q->RxBuffers == nullptr
                                                     ? "KopBrakAllocateReceiveResources: Rx Buffer Alloc Failed\n"
                                                     : "RX buffers count is zero - skipping allocation.\n");
            // The target now owns everything that came from the source, so releasing it here loses
            // nothing; both queues end up empty.
            BrakQueueReleaseRx(handle, q);
            *q = KopBrakQueueControl{};
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        // Old frame data is wiped before the buffers are used for the new queue.
        for (uint32_t i = 0; i < q->RxBufferCount; ++i) KopKMemset(q->RxBuffers[i], 0, BRAK_RX_BUFFER_SIZE);
    } else {
        // The target keeps its ring; its buffers are swapped with the source's one by one, and the
        // source keeps the target's former buffers, which its release frees.
        if (s->RxBuffers == nullptr || q->RxBuffers == nullptr || q->RxBufferCount == 0) {
            KopDebugPrint(kBrakQueueResourceLog, q->RxBufferCount == 0
                                                     ? "RX buffers count is zero - skipping allocation.\n"
                                                     : "KopBrakAllocateReceiveResources: Rx Buffer Alloc Failed\n");
            BrakQueueReleaseRx(handle, q);
            *q = KopBrakQueueControl{};
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        for (uint32_t i = 0; i < q->RxBufferCount; ++i) {
            // The loop follows the target's count, so the source needs at least as many buffers:
            // with 128 in the target and 64 in the source it fails at index 64. By then 64 pairs
            // have been exchanged. The target is released with the buffers it holds, and the
            // source keeps the target's former ones.
            if (i >= s->RxBufferCount || s->RxBuffers[i] == nullptr) {
                KopDebugPrint(kBrakQueueResourceLog, "KopBrakAllocateReceiveResources: Rx Buffer Alloc Failed\n");
                BrakQueueReleaseRx(handle, q);
                *q = KopBrakQueueControl{};
                return KOP_RESOURCE_ALLOCATION_FAILED;
            }
            std::swap(q->RxBuffers[i], s->RxBuffers[i]);
            // The CPU address and the bus address of a buffer must move together; otherwise the
            // device would fill one buffer while the software reads another.
            std::swap(q->RxBufferPhysical[i], s->RxBufferPhysical[i]);
            KopKMemset(q->RxBuffers[i], 0, BRAK_RX_BUFFER_SIZE);
        }
        // The source must be stopped and its context cleared before its ring and buffers are freed
        // below.
        if (_KopBrakIsQueueEnabled(handle, source, 0)) _KopBrakDisableQueue(handle, source, 0);
        brak_clear_lan_rx_queue_context(&state->Hw, static_cast<uint16_t>(source));
        BrakQueueReleaseRx(handle, s);
        *s = KopBrakQueueControl{};
    }
    // In the swap case the target's descriptors still hold the bus addresses of its former
    // buffers, so arming the ring again is essential.
    _KopBrakSetupReceiveQueue(handle, target);
    state->CurrentRxQueue = target;
    return KOP_SUCCESS;
}

// ---- resource methods and units ----

uint32_t _KopBrakGetSupportedResourceMethods(KOP_ADAPTER_HANDLE /*handle*/, uint8_t transmit) {
    // The values add up the methods accepted below: 1 for descriptor write-back and 4 for head
    // write-back, so transmit offers 1 + 4 = 5 and receive only 1. The default, 0, has no bit of
    // its own.
    return transmit != 0 ? 5 : 1;
}

// Only stores the choice; transmit set-up reads it later, so a running queue is not affected at
// once. Head write-back is refused for receive. For transmit set-up, 0 and 1 have the same effect,
// as only 4 turns head write-back on.
uint32_t _KopBrakSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    const char* direction = transmit != 0 ? "transmit" : "receive";
    if (method == 0) {
        KopDebugPrint(kBrakQueueResourceLog, "Setting %s resource calculation method to default\n", direction);
    } else if (method == 1) {
        KopDebugPrint(kBrakQueueResourceLog, "Setting %s resource calculation method to descriptor writeback\n",
                      direction);
    } else if (method == kBrakQueueHeadWriteback && transmit != 0) {
        KopDebugPrint(kBrakQueueResourceLog, "Setting %s resource calculation method to head writeback\n", direction);
    } else {
        return KOP_INVALID_PARAMETER;
    }
    // Slot 0 belongs to transmit and slot 1 to receive, the reverse of what the transmit flag
    // might suggest.
    handle->ResourceCalculationMethod[transmit != 0 ? 0 : 1] = method;
    return KOP_SUCCESS;
}

// Does nothing and reports success, even for an invalid handle; queues are switched one at a time
// through the enable and disable functions.
uint32_t _KopBrakSetReceiveUnit(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) { return KOP_SUCCESS; }
uint32_t _KopBrakSetTransmitUnit(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) { return KOP_SUCCESS; }
