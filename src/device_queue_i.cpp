// Queue and packet dispatchers: the per-queue transmit and receive operations with their queue
// checks, the forms on the current queue, packet loading, the receive-queue flush, the control
// structures, the current queue, the control-queue receives, the pool counts and the transmit
// buffer pool.
#include "kopadapter.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopstatus.h"

namespace {

// Time-out of a confirming transmit given as 0, in milliseconds.
constexpr uint32_t kDefaultConfirmTimeout = 500;

uint32_t ConfirmTimeout(uint32_t timeout) { return timeout == 0 ? kDefaultConfirmTimeout : timeout; }

// Queue counts and current queues; a family without the operation has one queue, queue 0.
uint32_t TxQueueCount(KOP_ADAPTER_HANDLE handle) {
    const auto slot = handle->Functions.GetTxQueueCount;
    return slot != nullptr ? slot(handle) : 1;
}
uint32_t RxQueueCount(KOP_ADAPTER_HANDLE handle) {
    const auto slot = handle->Functions.GetRxQueueCount;
    return slot != nullptr ? slot(handle) : 1;
}
uint32_t CurrentTxQueue(KOP_ADAPTER_HANDLE handle) {
    const auto slot = handle->Functions.GetCurrentTxQueue;
    return slot != nullptr ? slot(handle) : 0;
}
uint32_t CurrentRxQueue(KOP_ADAPTER_HANDLE handle) {
    const auto slot = handle->Functions.GetCurrentRxQueue;
    return slot != nullptr ? slot(handle) : 0;
}

bool QueueIsValid(KOP_ADAPTER_HANDLE handle, uint32_t line) { return _KopIsAdapterHandleValid(handle, __FILE__, line); }

// A data (or descriptor) buffer and its size go together: both given or both absent.
bool IsBufferPairConsistent(const void* buffer, uint32_t size) { return (buffer == nullptr) == (size == 0); }

}  // namespace

// ---- control-queue receive ----

uint32_t KopReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                             uint32_t buffer_size, uint32_t* pending) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr || descriptor_size == 0) return KOP_INVALID_PARAMETER;
    if (!IsBufferPairConsistent(buffer, buffer_size)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReceiveAdminQCmd;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, descriptor, descriptor_size, buffer, buffer_size, pending);
}

uint32_t KopReceiveControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor, uint32_t descriptor_size,
                               void* buffer, uint32_t buffer_size, uint32_t* pending) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr || descriptor_size == 0) return KOP_INVALID_PARAMETER;
    if (!IsBufferPairConsistent(buffer, buffer_size)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReceiveControlQCmd;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, type, descriptor, descriptor_size, buffer, buffer_size, pending);
}

// ---- per-queue transmit and receive: the queue must be below the family's queue count ----

uint32_t KopTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                uint32_t* flags) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, data, size, flags);
}

uint32_t KopTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                          uint32_t timeout, uint32_t* flags) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataOnQueueAndConfirm;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, data, size, ConfirmTimeout(timeout), flags);
}

uint32_t KopTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                 uint32_t size, uint32_t timeout, uint32_t* flags, void* descriptor) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataAndDescOnQueueAndConfirm;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, data, size, ConfirmTimeout(timeout), flags, descriptor);
}

uint32_t KopTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDescriptorOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, descriptor);
}

uint32_t KopTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                             uint32_t* flags, void* descriptor) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataAndDescriptorOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, data, size, flags, descriptor);
}

uint32_t KopReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                               uint32_t* status) {
    if (!QueueIsValid(handle, __LINE__) || queue >= RxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.ReceiveDataOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, buffer, size, status);
}

uint32_t KopReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                            uint32_t* status, void* descriptor) {
    if (!QueueIsValid(handle, __LINE__) || queue >= RxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.ReceiveDataAndDescriptorOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, buffer, size, status, descriptor);
}

uint32_t KopGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.GetTransmitResourceCountOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, count);
}

uint32_t KopGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    if (!QueueIsValid(handle, __LINE__) || count == nullptr || queue >= RxQueueCount(handle)) {
        return KOP_INVALID_PARAMETER;
    }
    const auto slot = handle->Functions.GetReceiveResourceCountOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, count);
}

// ---- the same operations on the current queue ----

uint32_t KopTransmitData(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t* flags) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentTxQueue(handle), data, size, flags);
}

uint32_t KopTransmitDataAndConfirm(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t timeout,
                                   uint32_t* flags) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataOnQueueAndConfirm;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentTxQueue(handle), data, size, ConfirmTimeout(timeout), flags);
}

uint32_t KopTransmitDescriptor(KOP_ADAPTER_HANDLE handle, void* descriptor) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDescriptorOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentTxQueue(handle), descriptor);
}

uint32_t KopTransmitDataAndDescriptor(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t* flags,
                                      void* descriptor) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.TransmitDataAndDescriptorOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentTxQueue(handle), data, size, flags, descriptor);
}

uint32_t KopReceiveData(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size, uint32_t* status) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.ReceiveDataOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentRxQueue(handle), buffer, size, status);
}

uint32_t KopReceiveDataAndDescriptor(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size, uint32_t* status,
                                     void* descriptor) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.ReceiveDataAndDescriptorOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentRxQueue(handle), buffer, size, status, descriptor);
}

uint32_t KopGetTransmitResourceCount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.GetTransmitResourceCountOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentTxQueue(handle), count);
}

uint32_t KopGetReceiveResourceCount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    if (!QueueIsValid(handle, __LINE__) || count == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.GetReceiveResourceCountOnQueue;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, CurrentRxQueue(handle), count);
}

// ---- receive-queue flush ----

// Receives (into no buffer) at most as many packets as were pending at the start, stopping early
// when the queue runs empty.
uint32_t KopFlushReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    uint32_t pending = 0;
    uint32_t status = KopGetReceiveResourceCountOnQueue(handle, queue, &pending);
    if (status != KOP_SUCCESS) return status;
    for (uint32_t i = 0; i < pending; ++i) {
        uint32_t left = 0;
        status = KopGetReceiveResourceCountOnQueue(handle, queue, &left);
        if (status != KOP_SUCCESS) return status;
        if (left == 0) return KOP_SUCCESS;
        status = KopReceiveDataOnQueue(handle, queue, nullptr, nullptr, nullptr);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// ---- control structures: queue 0 falls back to the adapter-wide record ----

uint32_t KopGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.GetRxControlStructureForQueue;
    const uint32_t status = slot != nullptr ? slot(handle, queue, record) : KOP_NOT_IMPLEMENTED;
    if (queue == 0 && status == KOP_NOT_IMPLEMENTED) return KopGetRxControlStructure(handle, record);
    return status;
}

uint32_t KopGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.GetTxControlStructureForQueue;
    const uint32_t status = slot != nullptr ? slot(handle, queue, record) : KOP_NOT_IMPLEMENTED;
    if (queue == 0 && status == KOP_NOT_IMPLEMENTED) return KopGetTxControlStructure(handle, record);
    return status;
}

// ---- current queue: queue 0 always exists ----

uint32_t KopSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.SetCurrentTxQueue;
    const uint32_t status = slot != nullptr ? slot(handle, queue) : KOP_NOT_IMPLEMENTED;
    return queue == 0 && status == KOP_NOT_IMPLEMENTED ? KOP_SUCCESS : status;
}

uint32_t KopSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.SetCurrentRxQueue;
    const uint32_t status = slot != nullptr ? slot(handle, queue) : KOP_NOT_IMPLEMENTED;
    return queue == 0 && status == KOP_NOT_IMPLEMENTED ? KOP_SUCCESS : status;
}

// ---- packets ----

uint32_t KopLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                        uint32_t packet_size, uint32_t* count) {
    if (!QueueIsValid(handle, __LINE__) || queue >= TxQueueCount(handle)) return KOP_INVALID_PARAMETER;
    const auto calculate = handle->Functions.CalculateMaxPacketSize;
    if (calculate != nullptr) calculate(handle);
    const uint32_t max_packet_size = handle->MaxPacketSize;
    // The buffer holds a whole number of packets, each no larger than the adapter takes.
    if (total_size == 0 || packets == nullptr || count == nullptr || packet_size == 0 || packet_size > total_size ||
        packet_size > max_packet_size || total_size % packet_size != 0) {
        return KOP_INVALID_PARAMETER;
    }
    const auto slot = handle->Functions.LoadPackets;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, packets, total_size, packet_size, count);
}

uint32_t KopTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                            uint32_t packet_size, uint32_t* count) {
    if (!QueueIsValid(handle, __LINE__) || count == nullptr || queue >= TxQueueCount(handle)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.TransmitPackets;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, queue, packets, total_size, packet_size, count);
}

// The family updates the handle's maximum packet size; its status does not matter here.
uint32_t KopCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr || !QueueIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.CalculateMaxPacketSize;
    if (slot != nullptr) slot(handle);
    *size = handle->MaxPacketSize;
    return KOP_SUCCESS;
}

// ---- pool counts ----

// Every output starts at 1 (one pool of one queue), which stands when the family cannot answer.
uint32_t KopGetNoOfZonqPoolsSupported(KOP_ADAPTER_HANDLE handle, uint32_t* pools, uint32_t* queues_per_pool,
                                      uint8_t* pool_mode) {
    if (pools != nullptr) *pools = 1;
    if (queues_per_pool != nullptr) *queues_per_pool = 1;
    if (pool_mode != nullptr) *pool_mode = 1;
    if (!QueueIsValid(handle, __LINE__)) return KOP_SUCCESS;
    const auto slot = handle->Functions.GetNoOfZonqPoolsSupported;
    if (slot == nullptr) return KOP_SUCCESS;
    return slot(handle, pools, queues_per_pool, pool_mode);
}

// ---- transmit buffer pool ----

KOP_TRANSMIT_BUFFER* KopGetTransmitBuffer(KOP_ADAPTER_HANDLE handle, uint32_t index) {
    if (!QueueIsValid(handle, __LINE__) || handle->TransmitBuffers == nullptr || index >= handle->TransmitBufferCount) {
        return nullptr;
    }
    return &handle->TransmitBuffers[index];
}

KOP_TRANSMIT_BUFFER** KopGetTransmitBufferPool(KOP_ADAPTER_HANDLE handle) {
    if (!QueueIsValid(handle, __LINE__)) return nullptr;
    return &handle->TransmitBuffers;
}
