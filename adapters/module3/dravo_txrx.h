// Adapter module 3: the transmit and receive queues of a 10G physical function: the queue records
// with their device-visible rings and buffers, the ring registers, the current queues and the
// transmit and receive unit switches.
#pragma once

#include <cstdint>

#include "dravo_i.h"
#include "kop.h"

// One transmit queue's record; the get-control-structure operations copy it out whole.
struct KopDravoTxQueue {
    uint64_t RingPhysical;
    uint8_t* Ring;  // null: queue not allocated
    uint32_t DescriptorCount;  // a multiple of 8
    uint32_t SpareCount;
    uint32_t NextToUse;  // software copy of the tail
    uint32_t Available;  // descriptors free for software
    uint32_t HeadRegister;
    uint32_t TailRegister;
    uint64_t HeadWritebackPhysical;
    uint32_t* HeadWriteback;  // the 4-byte head write-back word
    uint32_t DescriptorType;  // 0 legacy, 1 advanced
    uint32_t Reserved;
    uint32_t* BufferIndexes;  // one transmit-buffer-pool index per descriptor, 0xFFFFFFFF: none
};
static_assert(sizeof(KopDravoTxQueue) == KOP_DRAVO_QUEUE_RECORD_SIZE);

// One receive queue's record; copied out whole like the transmit one.
struct KopDravoRxQueue {
    uint64_t RingPhysical;
    uint8_t* Ring;  // null: queue not allocated
    uint8_t* DescriptorCopies;  // 16 bytes per slot: the last descriptor received in it
    uint32_t DescriptorCount;  // a multiple of 8
    uint32_t NextToCheck;
    uint32_t ResourceCount;  // last receive resource count
    uint32_t Reserved;
    uint64_t* BufferPhysical;  // one per buffer
    uint8_t** Buffers;         // one per buffer
    uint32_t BufferCount;      // equals the descriptor count
    uint32_t HeadRegister;
    uint32_t TailRegister;
    uint32_t DescriptorType;  // 0 legacy, 1 advanced
};
static_assert(sizeof(KopDravoRxQueue) == KOP_DRAVO_QUEUE_RECORD_SIZE);

// An entry of the family state's queue arrays: a transmit record in the transmit array, a receive
// record in the receive one.
struct KopDravoQueue {
    union {
        KopDravoTxQueue tx;
        KopDravoRxQueue rx;
    };
};
static_assert(sizeof(KopDravoQueue) == KOP_DRAVO_QUEUE_RECORD_SIZE);

constexpr uint32_t KOP_DRAVO_DESCRIPTOR_BYTES = 16;
constexpr uint32_t KOP_DRAVO_NO_BUFFER = 0xFFFFFFFF;
constexpr uint32_t KOP_DRAVO_QUEUE_ENABLE = 1u << 25;

// Queue register offsets of queue n.
uint32_t _KopDravoTxQueueRegister(uint32_t queue, uint32_t offset);
uint32_t _KopDravoRxQueueRegister(uint32_t queue, uint32_t offset);
constexpr uint32_t KOP_DRAVO_QREG_BASE_LOW = 0x00;
constexpr uint32_t KOP_DRAVO_QREG_BASE_HIGH = 0x04;
constexpr uint32_t KOP_DRAVO_QREG_LENGTH = 0x08;
constexpr uint32_t KOP_DRAVO_QREG_HEAD = 0x10;
constexpr uint32_t KOP_DRAVO_QREG_TAIL = 0x18;
constexpr uint32_t KOP_DRAVO_QREG_CONTROL = 0x28;
constexpr uint32_t KOP_DRAVO_QREG_HEAD_WB_LOW = 0x38;  // transmit only
constexpr uint32_t KOP_DRAVO_QREG_HEAD_WB_HIGH = 0x3C;

// The size of one transmit or receive buffer.
uint32_t _KopDravoBufferSize();

// ---- resources (dravo_txrx.cpp) ----
uint32_t _KopDravoAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, KopDravoTxQueue* tx);
uint32_t _KopDravoFreeTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx);
uint32_t _KopDravoAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
uint32_t _KopDravoAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopDravoAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopDravoFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoMoveRxResources(KOP_ADAPTER_HANDLE handle, uint32_t destination, uint32_t source);
uint32_t _KopDravoGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetTxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetRxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopDravoSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopDravoGetRxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetTxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopDravoGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopDravoGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopDravoGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopDravoGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopDravoGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopDravoGetTxQueueRecord(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue** record);
uint32_t _KopDravoSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit);
uint32_t _KopDravoGetSupportedResourceMethods(KOP_ADAPTER_HANDLE handle, uint8_t transmit);
uint32_t _KopDravoSetTxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopDravoSetRxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopDravoGetTxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t _KopDravoGetRxFifoMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t _KopDravoResetTransmitBufferIndexes(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint64_t _KopDravoGetHwStatFailures(KOP_ADAPTER_HANDLE handle);

// ---- ring registers and queue selection (dravo_txrx_rings.cpp) ----
uint32_t _KopDravoSetupTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue);
uint32_t _KopDravoSetupRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue);
// The receive ring set-up itself; complemented for the olvan revision-0 controller.
uint32_t _KopDravoProgramRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue, bool complemented);
uint32_t _KopDravoSetupRxQueueControl(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoSetupTxRxRings(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoResetTxRings(KOP_ADAPTER_HANDLE handle);
uint32_t KopDravoSetupTxDefaults(KOP_ADAPTER_HANDLE handle);
uint32_t KopDravoSetupRxDefaults(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoMoveAndSetupRxResourcesToQueue(KOP_ADAPTER_HANDLE handle, uint32_t destination, uint32_t source);
uint32_t _KopDravoDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopDravoSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
bool _KopDravoIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopDravoOlvanEnableRoundRobinTxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoNeritEnableRoundRobinTxQueue(KOP_ADAPTER_HANDLE handle);

// ---- packets (dravo_txrx_packets.cpp) ----
uint32_t _KopDravoLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                              uint32_t packet_size, uint32_t* count);
uint32_t _KopDravoTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                  uint32_t packet_size, uint32_t* count);
uint32_t _KopDravoAllocateTxBlastResources(KOP_ADAPTER_HANDLE handle, uint32_t packet_size, uint32_t* descriptor_count);
uint32_t _KopDravoLoadBlastPacket(KOP_ADAPTER_HANDLE handle, uint8_t* packet, uint32_t size);
uint32_t _KopDravoBlastTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopDravoTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                      uint32_t* flags);
uint32_t _KopDravoTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor);
uint32_t _KopDravoTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                   uint32_t size, uint32_t* flags, void* descriptor);
uint32_t _KopDravoTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                uint32_t size, uint32_t tries, uint32_t* flags);
uint32_t _KopDravoTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                       uint32_t size, uint32_t tries, uint32_t* flags,
                                                       void* descriptor);
uint32_t _KopDravoReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* length,
                                     uint32_t* status);
uint32_t _KopDravoReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                  uint32_t* length, uint32_t* status, void* descriptor);
uint32_t _KopDravoGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopDravoGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopDravoWaitForTransmitCompletion(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t tries,
                                            uint32_t queue);
uint32_t _KopDravoGiveRxDescriptorBack(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index);
uint32_t _KopDravoGetRxSecurityStatus(KOP_ADAPTER_HANDLE handle, const void* descriptor, uint32_t* status);
// Takes every ring out of the device before the rings are freed: the receive unit and every queue
// disabled, the ring registers and head write-back cleared.
uint32_t _KopDravoQuiesceQueues(KOP_ADAPTER_HANDLE handle);
// Free transmit descriptors by a head position and the tail register (0 when either lies outside
// the ring); releases the buffers behind the head.
uint32_t _KopDravoCountFreeByHead(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue, uint32_t head);
// The error and status bits of a received descriptor in plain form (bit 0 set), without the VLAN
// tag and the bits only advanced descriptors carry.
uint32_t _KopDravoRxStatusBits(const void* descriptor, bool advanced);
